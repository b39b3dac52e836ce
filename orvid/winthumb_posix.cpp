// Systems without the Windows shell: no shell thumbnails.
#include "orvid/winthumb.h"

namespace orvid::winthumb {

thumbs::Thumbs::ShellThumbnail shell_maker() { return nullptr; }

}  // namespace orvid::winthumb
