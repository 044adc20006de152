// The process-wide run state of one run. Each value is written by the part
// that the comment in setup.h names; everything starts at zero.
#include "setup/setup.h"

uint16_t setup_error;

uint32_t quit_flag;
uint32_t cancel_request;
uint32_t restart_needed;
uint32_t next_disk_started;
uint32_t windows_ending;
uint32_t offer_fallback;
uint32_t update_committed;

char client_dir[CLIENT_DIR_BUF];
char windows_dir[PATH_BUF];
int installed_msie_build;
HANDLE restsys_handle;
char restsys_path[PATH_BUF];
HINSTANCE app_instance;
