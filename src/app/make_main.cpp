/*
 * Maker entry: guards standard descriptors, then returns run_tool's status.
 */
#include "app/run_make.h"
#include "platform/platform.h"

int main(int argc, char* argv[]) {
    guard_standard_descriptors();
    return run_tool(argc, argv);
}
