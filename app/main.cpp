// Program entry. The GTK application frame replaces this minimal start.
#include <cstdio>

#include "app/logger.h"

int main() {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    Logger::init(1);
    Logger::log(1, "App", "Quorvin Viewer starting");
    Logger::shutdownForExit();
    return 0;
}
