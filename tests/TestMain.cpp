/*
 * Runs the registered GoogleTest cases with CP932 selected as ANSI code page.
 */
#include <gtest/gtest.h>

#include "platform/Platform.h"

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    SelectAnsiCodePage("CP932");
    return RUN_ALL_TESTS();
}
