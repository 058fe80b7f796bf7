// Initialises the security database. Whatever goes wrong is reported the
// same way: the library's own message is not for the console.

#include "halvane/init-db.h"

#include <iostream>

int main()
{
    try {
        Halvane::initDb();
    } catch (...) {
        std::cerr << "Unknown exception thrown" << std::endl;
        return 1;
    }
    return 0;
}
