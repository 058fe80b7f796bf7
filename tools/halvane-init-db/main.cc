// Initialises the security database. Whatever goes wrong ends in the same
// last line; the library's own wording of a damaged or foreign database is
// not for the console, but an access the system refused is told, with the
// path and the reason, so a wrong label or mode can be found.

#include "halvane/init-db.h"

#include <iostream>
#include <system_error>

int main()
{
    try {
        Halvane::initDb();
    } catch (const std::system_error &e) {
        std::cerr << "halvane-init-db: " << e.what() << '\n'
                  << "Unknown exception thrown" << std::endl;
        return 1;
    } catch (...) {
        std::cerr << "Unknown exception thrown" << std::endl;
        return 1;
    }
    return 0;
}
