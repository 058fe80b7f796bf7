// Opening a bind-mount source so that the user whose directory it is cannot
// steer root's mount elsewhere.
#ifndef USERDIR_MOUNT_BIND_SOURCE_H
#define USERDIR_MOUNT_BIND_SOURCE_H

#include <sys/types.h>

namespace userdir
{

// Opens the directory PATH names with O_PATH and returns the descriptor, or
// a negative errno value. The walk goes one component at a time. Links are
// followed only while every directory and link met so far belongs to root;
// from the first directory that belongs to another user on, a link fails
// with -ELOOP, and so does a link that is not root's own. The directory
// reached must belong to that user (-EPERM otherwise). That user is CALLER
// when CALLER is not root, else the owner of that first directory. What
// the descriptor holds cannot change however the path is changed after.
int openBindSource(const char *path, uid_t caller);

} // namespace userdir

#endif
