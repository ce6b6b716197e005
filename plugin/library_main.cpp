// Load and unload of libqx512a.so: the image table starts empty and the port box link's slots are ready
// before the host's first call; at unload the box link closes its slots and the images are freed.
#include "log/st_log_file.h"
#include "platform/settings.h"
#include "plugin/port_seams.h"

namespace {

class CLibraryLifetime {
 public:
  CLibraryLifetime() {
    // Objects this one uses at unload are created first, so that they are destroyed after it (also at
    // process exit, when static objects go in reverse order of construction).
    GetLogFile();
    // Every value once now, so a malformed one is reported also in a run that never uses it.
    qx::GetSettings().Check();
    qx::DefaultPortSeams();
    qx::DefaultImageLoader();
    qx::GetImageLoader().Clear();
    qx::DefaultPortSeams().pPortBox->Init();
  }
  ~CLibraryLifetime() {
    qx::DefaultPortSeams().pPortBox->Cleanup();
    qx::GetImageLoader().Free();
  }
  CLibraryLifetime(const CLibraryLifetime&) = delete;
  CLibraryLifetime& operator=(const CLibraryLifetime&) = delete;
};

const CLibraryLifetime g_library;

}  // namespace
