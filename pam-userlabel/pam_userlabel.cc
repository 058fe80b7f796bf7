// Session module: gives the process that runs the session stack the SMACK
// label "User", so that what it starts afterwards inherits that label.

#include <security/pam_ext.h>
#include <security/pam_modules.h>
#include <sys/smack.h>
#include <syslog.h>

#define USERLABEL_EXPORT __attribute__((visibility("default")))

namespace
{

constexpr const char session_label[] = "User";

} // namespace

// Takes no options: whatever the PAM configuration passes is ignored.
extern "C" USERLABEL_EXPORT int pam_sm_open_session(pam_handle_t *pamh, int, int, const char **)
{
    // Without SMACK there is nothing to do and nothing worth logging.
    if (smack_smackfs_path() == nullptr)
        return PAM_SUCCESS;

    // A missing label must never lock the user out: the session opens anyway.
    if (smack_set_label_for_self(session_label) != 0)
        pam_syslog(pamh, LOG_WARNING, "couldn't set label");
    return PAM_SUCCESS;
}

extern "C" USERLABEL_EXPORT int pam_sm_close_session(pam_handle_t *, int, int, const char **)
{
    return PAM_IGNORE;
}
