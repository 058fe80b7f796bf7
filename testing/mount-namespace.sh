# Sourced by the tests that run the real tools in private mount namespaces.

# require_mount_namespace: skips the test (exit 77) where it cannot have
# one: it needs root, and a system that lets it unshare its mounts.
require_mount_namespace() {
    if [ "$(id -u)" != 0 ]; then
        echo "SKIP: needs root for a mount namespace"
        exit 77
    fi
    if ! unshare -m --propagation private true 2>/dev/null; then
        echo "SKIP: cannot create a mount namespace here"
        exit 77
    fi
}
