/*
 * Compares the whole streaming page with its expected text, using a title that holds each of the
 * three characters the page escapes.
 */
#include "core/openui/stream_page.hpp"

#include <gtest/gtest.h>

namespace brelin::openui {
namespace {

TEST(OpenuiStreamPage, AnEmptyProgramPageMarkedAsStreaming) {
    EXPECT_EQ(openui_stream_page("Fish & <chips>"),
              "<!doctype html>\n<html><head><meta name=\"openui-stream\"><title>Fish &amp; &lt;chips&gt;</title>"
              "</head>\n<body>\n<script type=\"text/openui\" id=\"openui-src\">\n\n</script>\n</body></html>\n");
}

}  // namespace
}  // namespace brelin::openui
