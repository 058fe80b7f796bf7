/* The smallest GDBus service: owns a name on the system bus and serves
 * nothing, the yardstick for the daemon's own memory on the board. */
#include <gio/gio.h>

int main(void)
{
    GMainLoop *loop = g_main_loop_new(NULL, FALSE);
    g_bus_own_name(G_BUS_TYPE_SYSTEM, "org.quarn.BoardBench", G_BUS_NAME_OWNER_FLAGS_NONE, NULL,
                   NULL, NULL, NULL, NULL);
    g_main_loop_run(loop);
    return 0;
}
