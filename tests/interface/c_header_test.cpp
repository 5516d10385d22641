/*
 * Holds the C program's view of the public header against the header itself. The names in the C
 * table are gathered one by one and must equal the declared set in both directions. The record
 * layout is measured from C and its total size from C++, and the C++ manifest header is compared
 * with a fixed list.
 */
#include <set>
#include <string>

#include "interface/interface_support.h"
#include "support/test_support.h"
#include "timbre.h"

namespace {

using timbre::test::interface::declared_functions;

TEST(CHeader, CProgramReferencesEveryDeclaredFunction) {
    std::set<std::string> declared = declared_functions("timbre.h");
    // Guards against a scan that finds next to nothing, since two empty sets would compare equal.
    ASSERT_GT(declared.size(), 20u);
    std::set<std::string> referenced;
    for (int i = 0; i < timbre_c_header_functions(); ++i) {
        const char* name = timbre_c_header_function_name(i);
        ASSERT_NE(name, nullptr) << "entry " << i;
        EXPECT_TRUE(referenced.insert(name).second) << "referenced twice: " << name;
    }
    EXPECT_EQ(referenced, declared);
    EXPECT_EQ(timbre_c_header_function_name(timbre_c_header_functions()), nullptr);
}

TEST(CHeader, CProgramSeesTheDeclaredRecordLayout) {
    EXPECT_EQ(timbre_c_header_types(), 5);
    // The offsets cannot reveal a field added at the end; the size can: 8 + 16 = 24 bytes with
    // 8-byte pointers.
    EXPECT_EQ(sizeof(AudioData), sizeof(float*) + 16);
}

TEST(CHeader, ManifestHeaderDeclaresTheFourCxxFunctions) {
    EXPECT_EQ(declared_functions("timbre_manifest.h"),
              (std::set<std::string>{"manifest_load", "manifest_get_tensor", "manifest_free",
                                     "manifest_load_into_module"}));
}

} // namespace
