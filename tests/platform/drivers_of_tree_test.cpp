// The device tree: the flat scan over a blob compiled by dtc, the node
// tree built from it, lookups with their references, and added properties.
#include <gtest/gtest.h>
#include <libfdt.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "kern/errno.h"
#include "kern/inventory.h"
#include "kern/machdep.h"
#include "kern/of.h"
#include "kern/types.h"

namespace {

// Supplies a small device tree source and checks the kernel's view of it, first as a flat blob and
// then as linked nodes. The fixture compiles the text anew for each test, resets the kernel and
// points initial_boot_params at the result. Flat tests query the blob directly; the others call
// unflatten_device_tree first and then work on device_node objects, whose references they must
// put. Expected values are read off this text, so reordering nodes or editing a string changes
// what the tests must expect.
const char* const test_dts = R"(/dts-v1/;
/memreserve/ 0x00c00000 0x1000;
/ {
	model = "fx board";
	compatible = "fx,board-v2", "fx,board";
	#address-cells = <2>;
	#size-cells = <2>;
	chosen {
		bootargs = "console=ttyS0,115200";
	};
	cpus {
		#address-cells = <1>;
		#size-cells = <0>;
		cpu@0 { device_type = "cpu"; reg = <0>; };
		cpu@1 { device_type = "cpu"; reg = <1>; status = "disabled"; };
	};
	memory {
		device_type = "memory";
		reg = <0 0 0 0x4000000>;
	};
	soc@ffe000000 {
		compatible = "simple-bus";
		pci@ffe200000 {
			device_type = "pci";
			compatible = "fsl,qoriq-pcie-v2.2", "fsl,qoriq-pcie";
			dma-coherent;
		};
	};
};
)";

// Compiles the source with dtc, the tool the card's trees are built with.
std::vector<u8> compile_dts(const std::string& src) {
    // mkdtemp replaces the six X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/of_test_XXXXXX";
    if (!mkdtemp(dir)) return {};
    std::string in = std::string(dir) + "/t.dts", out = std::string(dir) + "/t.dtb";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before dtc opens it.
    std::ofstream(in) << src;
    std::string cmd = "dtc -q -I dts -O dtb -o " + out + " " + in;
    std::vector<u8> blob;
    // A failing dtc leaves blob empty, the same answer as a failed mkdtemp, and SetUp turns either
    // into a test failure.
    if (std::system(cmd.c_str()) == 0) {
        std::ifstream f(out, std::ios::binary);
        blob.assign(std::istreambuf_iterator<char>(f), {});
    }
    // The files go first because rmdir removes only an empty directory.
    std::remove(in.c_str());
    std::remove(out.c_str());
    rmdir(dir);
    return blob;
}

// initial_boot_params is a bare pointer into blob_, so the vector must stay alive and unresized
// while the kernel uses the tree. TearDown resets the kernel before the member is destroyed.
class OfTree : public ::testing::Test {
protected:
    void SetUp() override {
        // The reset clears initial_boot_params, so it has to come before the assignment below.
        kernel_reset();
        blob_ = compile_dts(test_dts);
        ASSERT_FALSE(blob_.empty());
        ASSERT_EQ(fdt_check_header(blob_.data()), 0);
        initial_boot_params = blob_.data();
    }
    void TearDown() override { kernel_reset(); }
    std::vector<u8> blob_;
};

struct Visit {
    std::string uname;
    int depth;
};
// Answers 0 to keep the scan going, and copies the name into a string so the record does not
// depend on the blob.
int record_visit(unsigned long, const char* uname, int depth, void* data) {
    static_cast<std::vector<Visit>*>(data)->push_back({uname, depth});
    return 0;
}

TEST_F(OfTree, FlatScanVisitsEveryNodeInOrderWithDepth) {
    std::vector<Visit> v;
    EXPECT_EQ(of_scan_flat_dt(record_visit, &v), 0);
    // Parents come before their children and siblings follow source order: both cpu nodes at depth
    // 2 appear before memory at depth 1. The root has an empty name.
    const Visit want[] = {{"", 0},      {"chosen", 1}, {"cpus", 1},          {"cpu@0", 2},
                          {"cpu@1", 2}, {"memory", 1}, {"soc@ffe000000", 1}, {"pci@ffe200000", 2}};
    // A fatal check, because the loop below indexes want by the size of v and would run past its
    // end if the scan gave more nodes.
    ASSERT_EQ(v.size(), std::size(want));
    for (size_t i = 0; i < v.size(); i++) {
        EXPECT_EQ(v[i].uname, want[i].uname) << i;
        EXPECT_EQ(v[i].depth, want[i].depth) << i;
    }
    // A non-zero answer stops the scan and is its result.
    int seen = 0;
    auto stop_at_cpus = [](unsigned long, const char* uname, int, void* d) -> int {
        ++*static_cast<int*>(d);
        return strcmp(uname, "cpus") == 0 ? 7 : 0;
    };
    EXPECT_EQ(of_scan_flat_dt(stop_at_cpus, &seen), 7);
    // The root, chosen and cpus are visited; the third call answers 7 and memory is not reached.
    EXPECT_EQ(seen, 3);
}

TEST_F(OfTree, FlatPropertiesAndPaths) {
    unsigned long chosen = of_get_flat_dt_path("/chosen");
    ASSERT_TRUE(of_flat_dt_path_exists("/chosen"));
    unsigned long size = 0;
    const char* args = static_cast<const char*>(of_get_flat_dt_prop(chosen, "bootargs", &size));
    ASSERT_NE(args, nullptr);
    EXPECT_STREQ(args, "console=ttyS0,115200");
    // The length counts the terminating NUL: 20 characters plus 1 gives 21.
    EXPECT_EQ(size, strlen("console=ttyS0,115200") + 1);
    EXPECT_EQ(of_get_flat_dt_prop(chosen, "nothing", &size), nullptr);

    unsigned long root = of_get_flat_dt_root();
    // The property holds a list of strings, and a match on either entry counts, not just on the
    // first.
    EXPECT_TRUE(of_flat_dt_is_compatible(root, "fx,board"));
    EXPECT_TRUE(of_flat_dt_is_compatible(root, "fx,board-v2"));
    EXPECT_FALSE(of_flat_dt_is_compatible(root, "fx,other"));
    const u8* cells = static_cast<const u8*>(of_get_flat_dt_prop(root, "#address-cells", &size));
    ASSERT_NE(cells, nullptr);
    // Cells are big-endian in the blob whatever the host's byte order, so the bytes 00 00 00 02
    // must go through be32_load.
    EXPECT_EQ(be32_load(cells), 2u);

    EXPECT_FALSE(of_flat_dt_path_exists("/cpus/cpu@2"));
    EXPECT_EQ(of_get_flat_dt_path("/cpus/cpu@2"), 0u);
    EXPECT_TRUE(of_flat_dt_path_exists("/"));
}

TEST_F(OfTree, UnflattenedNodesCarryNamesTypesAndProperties) {
    unflatten_device_tree();
    ASSERT_NE(of_root(), nullptr);
    EXPECT_EQ(of_root()->full_name, "/");
    device_node* cpu = of_find_node_by_path("/cpus/cpu@1");
    ASSERT_NE(cpu, nullptr);
    // The name stops at the @ of cpu@1, while full_name keeps the unit address; the type comes
    // from device_type.
    EXPECT_EQ(cpu->name, "cpu");
    EXPECT_EQ(cpu->type, "cpu");
    ASSERT_NE(cpu->parent, nullptr);
    EXPECT_EQ(cpu->parent->full_name, "/cpus");
    int len = 0;
    const char* status = static_cast<const char*>(of_get_property(cpu, "status", &len));
    ASSERT_NE(status, nullptr);
    EXPECT_STREQ(status, "disabled");
    EXPECT_EQ(len, 9);
    of_node_put(cpu);

    device_node* pci = of_find_compatible_node(nullptr, "pci", "fsl,qoriq-pcie-v2.2");
    ASSERT_NE(pci, nullptr);
    EXPECT_EQ(pci->full_name, "/soc@ffe000000/pci@ffe200000");
    // An empty property is present with length 0.
    len = -1;
    // len starts at -1, so the 0 checked next proves that the lookup wrote it.
    EXPECT_NE(of_get_property(pci, "dma-coherent", &len), nullptr);
    EXPECT_EQ(len, 0);
    EXPECT_TRUE(of_device_is_compatible(pci, "fsl,qoriq-pcie"));
    EXPECT_FALSE(of_device_is_compatible(pci, "fsl,p4080-pcie"));
    of_node_put(pci);
    // Type and compatible string must both match: the pci node has this string, but its type is
    // not cpu.
    EXPECT_EQ(of_find_compatible_node(nullptr, "cpu", "fsl,qoriq-pcie-v2.2"), nullptr);
}

// Searches walk the tree in order and move the reference along; a node
// held past its use shows in the inventory.
TEST_F(OfTree, SearchesMoveReferencesAndLeaksShow) {
    unflatten_device_tree();
    Inventory before = inventory_snapshot();
    std::vector<std::string> cpus;
    // Each call gives up the reference on np and takes one on the node it returns. Running on to
    // null leaves nothing to put; a break in the body would leave one held.
    for (device_node* np = of_find_node_by_type(nullptr, "cpu"); np; np = of_find_node_by_type(np, "cpu"))
        cpus.push_back(np->full_name);
    EXPECT_EQ(cpus, (std::vector<std::string>{"/cpus/cpu@0", "/cpus/cpu@1"}));

    device_node* parent = of_find_node_by_name(nullptr, "cpus");
    ASSERT_NE(parent, nullptr);
    std::vector<std::string> kids;
    for (device_node* c = of_get_next_child(parent, nullptr); c; c = of_get_next_child(parent, c))
        kids.push_back(c->full_name);
    EXPECT_EQ(kids, cpus);
    // The child walk moves the reference between children and leaves the parent's with the caller.
    of_node_put(parent);
    EXPECT_EQ(inventory_diff(before, inventory_snapshot()), "");

    device_node* held = of_find_node_by_path("/memory");
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(inventory_diff(before, inventory_snapshot()), "of_node: /memory\n");
    of_node_put(held);
    EXPECT_EQ(inventory_diff(before, inventory_snapshot()), "");
}

TEST_F(OfTree, AddedPropertiesAndUpdatesKeepOldValuesReadable) {
    unflatten_device_tree();
    device_node* cpu = of_find_node_by_path("/cpus/cpu@0");
    ASSERT_NE(cpu, nullptr);
    EXPECT_EQ(prom_add_property(cpu, "enable-method", {'s', 'p', 'i', 'n', '-', 't', 'a', 'b', 'l', 'e', 0}), 0);
    // Adding under an existing name is refused and leaves the first value in place, as the next
    // check shows.
    EXPECT_EQ(prom_add_property(cpu, "enable-method", {'x', 0}), -EEXIST);
    EXPECT_STREQ(static_cast<const char*>(of_get_property(cpu, "enable-method", nullptr)), "spin-table");

    const char* old = static_cast<const char*>(of_get_property(cpu, "enable-method", nullptr));
    EXPECT_EQ(prom_update_property(cpu, "enable-method", {'n', 'o', 'n', 'e', 0}), 0);
    EXPECT_STREQ(static_cast<const char*>(of_get_property(cpu, "enable-method", nullptr)), "none");
    // An update must keep the replaced value's bytes intact, since callers may still hold a
    // pointer from an earlier lookup.
    EXPECT_STREQ(old, "spin-table");
    of_node_put(cpu);
}

TEST_F(OfTree, ResetForgetsTheTree) {
    unflatten_device_tree();
    ASSERT_NE(of_root(), nullptr);
    // TearDown resets once more after this, so kernel_reset has to work on an already empty
    // kernel.
    kernel_reset();
    EXPECT_EQ(of_root(), nullptr);
    EXPECT_EQ(initial_boot_params, nullptr);
    EXPECT_EQ(of_find_node_by_path("/"), nullptr);
}

}  // namespace
