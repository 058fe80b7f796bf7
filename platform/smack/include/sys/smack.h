/* libsmack: the two calls of the SMACK library this system uses. Built only
 * when the system has no libsmack of its own; same soname and signatures. */
#ifndef SYS_SMACK_H
#define SYS_SMACK_H

#ifdef __cplusplus
extern "C" {
#endif

/* Mount point of the SMACK filesystem, or NULL when SMACK is not available.
 * The string is owned by the library. */
const char *smack_smackfs_path(void);

/* Sets the calling thread's SMACK label. Returns 0 on success, -1 on
 * failure (errno set). */
int smack_set_label_for_self(const char *label);

#ifdef __cplusplus
}
#endif

#endif
