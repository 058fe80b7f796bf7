#include "keymap.h"

#include <xkbcommon/xkbcommon.h>

#include <base/unique-fd.h>
#include <base/unique-handle.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace
{

using context_ptr = base::unique_handle<xkb_context, xkb_context_unref>;
using keymap_ptr = base::unique_handle<xkb_keymap, xkb_keymap_unref>;
using string_ptr = base::unique_handle<char, std::free>;

// Where the context looks for its data, for a message.
std::string include_paths(xkb_context *context)
{
    std::string paths;
    for (unsigned i = 0; i < xkb_context_num_include_paths(context); i++)
        paths +=
            (paths.empty() ? "" : ", ") + std::string(xkb_context_include_path_get(context, i));
    return paths;
}

} // namespace

int keymap_file_create_xkb(keymap_file *file, std::string *missing)
{
    // Without the default include paths creating a context fails only for
    // want of memory; adding them is what fails when the data is missing.
    context_ptr context(xkb_context_new(XKB_CONTEXT_NO_DEFAULT_INCLUDES));
    if (!context)
        return -ENOMEM;
    if (!xkb_context_include_path_append_default(context.get())) {
        const char *root = std::getenv("XKB_CONFIG_ROOT");
        *missing = std::string("no xkb data directory (XKB_CONFIG_ROOT ") +
                   (root ? "is " + std::string(root) : std::string("unset")) + ")";
        return -ENOENT;
    }
    const xkb_rule_names names = {"evdev", "pc105", "us", "", ""};
    keymap_ptr keymap(
        xkb_keymap_new_from_names(context.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!keymap) {
        *missing = "cannot compile rules evdev, model pc105, layout us from " +
                   include_paths(context.get());
        return -ENOENT;
    }
    string_ptr text(xkb_keymap_get_as_string(keymap.get(), XKB_KEYMAP_FORMAT_TEXT_V1));
    if (!text)
        return -ENOMEM;

    // Clients map the keymap and expect the text with its terminating NUL.
    size_t size = std::strlen(text.get()) + 1;
    base::unique_fd fd(memfd_create("headless-keymap", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (fd.get() < 0)
        return -errno;
    const char *p = text.get();
    for (size_t left = size; left > 0;) {
        ssize_t n = write(fd.get(), p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? -errno : -EIO;
        p += n;
        left -= static_cast<size_t>(n);
    }
    // Every client maps the same file: none may change it for the others.
    fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    file->fd = fd.release();
    file->size = static_cast<uint32_t>(size);
    return 0;
}
