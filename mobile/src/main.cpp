/*
 * Starts the mobile application with its interface document and returns its status.
 */
#include "mobile/src/mobile_startup.h"

int main(int argc, char** argv)
{
    return corvantic_mobile::run_mobile_application(
        argc, argv, corvantic_mobile::mobile_interface_document());
}
