// Says which kind of package this executable's marker names ("unknown" unmarked): the packaging tests mark
// copies of it and run them, since the program itself needs a display.
#include <cstdio>
#include <string>

#include "app/updates/installer_kind.hpp"

int main() {
    const std::string name(brelin::installer_kind_name(brelin::installer_kind()));
    std::printf("%s\n", name.c_str());
    return 0;
}
