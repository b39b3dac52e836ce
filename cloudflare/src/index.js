// The studio's Plenvik service: /api/ is the computers' and phones' interface,
// everything else the phone page (static assets). This module exports only
// the handler, as the runtime requires of a Worker's main module.
import { handleApi } from "./router.js";

export default {
  async fetch(request, env) {
    const { pathname } = new URL(request.url);
    if (pathname === "/api" || pathname.startsWith("/api/")) return handleApi(request, env);
    return env.ASSETS.fetch(request);
  },
};
