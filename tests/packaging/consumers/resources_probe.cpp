// Prints the version the library was built as and the resource directory it
// found: the packaging tests compare both with the installation.
#include <iostream>

#include "vellble/platform/paths.hpp"
#include "vellble/version.hpp"

int main() {
    std::cout << "version " << vellble::versionString << "\n";
    std::cout << "resources " << vellble::Paths::defaultResources().string() << "\n";
}
