/* libqnplatform-config: the platform's per-user paths. */
#ifndef QNPLATFORM_CONFIG_H
#define QNPLATFORM_CONFIG_H

#ifdef __cplusplus
extern "C" {
#endif

/* Variable ids understood by qnplatform_getenv. */
enum qnplatform_variable {
    QNPLATFORM_USER_APP_DIR = 71,     /* the user's application directory */
    QNPLATFORM_USER_CONTENT_DIR = 75, /* the user's content directory */
};

/* Returns the path of platform variable ID for the calling process's real
 * user, or NULL for an id this library does not know or a path it cannot
 * resolve. The string is owned by the library and stays valid, unchanged,
 * for the life of the process. */
const char *qnplatform_getenv(int id);

#ifdef __cplusplus
}
#endif

#endif
