// Stands in for a compositor under keyboard-sim: opens the event nodes
// named on the command line, says "ready", then prints every record it
// reads as "NODE TYPE CODE VALUE" and "NODE hang-up" when a node goes away.
// Ends when every node has gone away, or after as many records as a
// leading "-n COUNT" asks for.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

int main(int argc, char **argv)
{
    long limit = -1;
    int first = 1;
    if (argc > 2 && std::strcmp(argv[1], "-n") == 0) {
        limit = std::atol(argv[2]);
        first = 3;
    }
    std::vector<std::string> names;
    std::vector<pollfd> fds;
    for (int i = first; i < argc; i++) {
        const std::string path = std::string("/dev/input/") + argv[i];
        const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            fprintf(stderr, "node-reader: %s: %s\n", path.c_str(), std::strerror(errno));
            return 1;
        }
        names.push_back(argv[i]);
        fds.push_back({fd, POLLIN, 0});
    }
    printf("ready\n");
    fflush(stdout);
    size_t open_nodes = fds.size();
    std::vector<std::string> partial(fds.size());
    while (open_nodes > 0 && limit != 0) {
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
            return 1;
        for (size_t i = 0; i < fds.size() && limit != 0; i++) {
            if (fds[i].revents & POLLIN) {
                char buf[sizeof(input_event) * 8];
                const ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n > 0)
                    partial[i].append(buf, static_cast<size_t>(n));
                while (partial[i].size() >= sizeof(input_event) && limit != 0) {
                    input_event ev;
                    std::memcpy(&ev, partial[i].data(), sizeof ev);
                    partial[i].erase(0, sizeof ev);
                    printf("%s %u %u %d\n", names[i].c_str(), ev.type, ev.code, ev.value);
                    if (limit > 0)
                        limit--;
                }
                if (n > 0)
                    continue;
            }
            if (fds[i].revents & (POLLHUP | POLLERR)) {
                printf("%s hang-up\n", names[i].c_str());
                close(fds[i].fd);
                fds[i].fd = -1;
                open_nodes--;
            }
        }
        fflush(stdout);
    }
    return 0;
}
