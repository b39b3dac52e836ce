// The panel's copy and offload screens: drawn into #copy-area through window.plenvik.
