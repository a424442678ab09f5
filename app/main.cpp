// The process entry.
#include "app/platform/shell.hpp"

int main(int argc, char** argv) {
    return brelin::run_app(argc, argv);
}
