// A session module that always succeeds. Stacked after pam_userlabel with
// "[ignore=ignore default=die]" it turns "pam_userlabel returned PAM_IGNORE"
// into a stack result of PAM_SUCCESS, which libpam alone cannot report.

#include <security/pam_modules.h>

#define PROBE_EXPORT __attribute__((visibility("default")))

extern "C" PROBE_EXPORT int pam_sm_open_session(pam_handle_t *, int, int, const char **)
{
    return PAM_SUCCESS;
}

extern "C" PROBE_EXPORT int pam_sm_close_session(pam_handle_t *, int, int, const char **)
{
    return PAM_SUCCESS;
}
