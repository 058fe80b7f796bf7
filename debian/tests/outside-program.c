/* A compositor's first lines, built outside the tree against the installed
 * -dev packages: the keyboard backend's entry points and the xdg-shell
 * records, each taken from its own library. */
#include <cressa-evdev.h>
#include <shellproto/xdg-shell-server-protocol.h>
#include <stdio.h>

int main(void)
{
    /* Taken by address, so the link needs libcressa-evdev without a
     * compositor to create the backend for. */
    struct cressa_evdev *(*volatile create)(struct cressa_compositor *) = cressa_evdev_create;
    void (*volatile destroy)(struct cressa_evdev *) = cressa_evdev_destroy;
    if (create == NULL || destroy == NULL)
        return 1;
    printf("%s %d\n", xdg_wm_base_interface.name, xdg_wm_base_interface.version);
    return 0;
}
