// Parsing of the boot command line: early parameters, __setup handlers,
// parameters of built-in code and the isolated CPUs.
#include <gtest/gtest.h>

#include <cstring>

#include "kern/init.h"
#include "kern/kstring.h"
#include "kern/machdep.h"
#include "kern/module.h"
#include "kern/printk.h"

namespace {

std::vector<std::string> seen;

int cl_early(char* val) {
    seen.push_back(std::string("early:") + val);
    return 0;
}
early_param("clearly", cl_early);
int cl_bad_early(char*) { return -1; }
early_param("clbad", cl_bad_early);

int cl_setup(char* val) {
    seen.push_back(std::string("setup:") + val);
    return 1;
}
__setup("clsetup=", cl_setup);

int cl_flag = 0;
bool cl_switch = false;
builtin_module_param("cltest", cl_flag, 0644);
builtin_module_param("cltest", cl_switch, 0);

class BootCmdline : public ::testing::Test {
protected:
    void SetUp() override {
        kernel_reset();
        seen.clear();
        cl_flag = 0;
        cl_switch = false;
        log_clear();
    }
    void TearDown() override { kernel_reset(); }
    static void line(const char* text) { strlcpy(boot_command_line, text, COMMAND_LINE_SIZE); }
};

TEST_F(BootCmdline, EarlyParametersRunOncePerBoot) {
    line("root=/dev/ram clearly=5 clearly \"clearly=a b\" clbad=1");
    parse_early_param();
    EXPECT_EQ(seen, (std::vector<std::string>{"early:5", "early:", "early:a b"}));
    EXPECT_TRUE(log_contains("Malformed early option 'clbad'"));
    parse_early_param();
    EXPECT_EQ(seen.size(), 3u);
    kernel_reset();
    line("clearly=9");
    parse_early_param();
    EXPECT_EQ(seen.back(), "early:9");
}

TEST_F(BootCmdline, SetupHandlersAndBuiltinParameters) {
    line("clsetup=abc clsetup=\"x y\" cltest.cl_flag=0x20 cltest.cl-switch unknown=1 clsetupx");
    parse_setup_params();
    EXPECT_EQ(seen, (std::vector<std::string>{"setup:abc", "setup:x y"}));
    EXPECT_EQ(cl_flag, 32);
    EXPECT_TRUE(cl_switch);
    EXPECT_FALSE(log_contains("Unknown parameter"));
}

TEST_F(BootCmdline, BadBuiltinValueIsReported) {
    line("cltest.cl_flag=zz");
    parse_setup_params();
    EXPECT_EQ(cl_flag, 0);
    EXPECT_TRUE(log_contains("Booting kernel: `zz' invalid for parameter `cltest.cl_flag'")) << log_text();
}

TEST_F(BootCmdline, IsolatedCpus) {
    const struct {
        const char* line;
        unsigned long mask;
    } cases[] = {
        {"isolcpus=2-3", 0xC}, {"console=ttyS0 isolcpus=2-3", 0xC}, {"isolcpus=1,3", 0xA},
        {"isolcpus=0-1,4-5", 0x33}, {"isolcpus=7", 0x80}, {"isolcpus=", 0}, {"isolcpus=3-2", 0},
        {"isolcpus=8", 0},      // past NR_CPUS
        {"isolcpus=1,9", 0x2},  // what was parsed before the bad entry stays
        {"isolcpus=2-3x", 0xC}, {"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        cpu_isolated_map = 0;
        line(c.line);
        parse_setup_params();
        EXPECT_EQ(cpu_isolated_map, c.mask);
    }
}

}  // namespace
