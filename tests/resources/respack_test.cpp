// The build-time check and packing of resource sets by respack.

#include <gtest/gtest.h>

#include <fstream>

#include "platform/resources.h"
#include "res_fixture.h"

namespace quivern::test {
namespace {

// Runs `respack check` on the two shipped resource sets, `de` and `en`, and expects exit code 0;
// respack's output is streamed into the failure message so a mismatch shows its complaint.
TEST(RespackCheck, RealSetsAgree) {
    const auto r = RunRespack({"check", ResourceSetDir("de"), ResourceSetDir("en")});
    EXPECT_EQ(r.exitCode, 0) << r.output;
}

// One row of StringTablesMustAgree: the two strings.txt texts are written into two sets, `passes`
// picks the expected exit code (0 or 1), and `message` is only searched for when the row fails.
struct CheckCase {
    const char* name;
    const char* first;   // strings.txt of the first set
    const char* second;  // strings.txt of the second set
    bool passes;
    const char* message;  // part of respack's complaint when it fails
};

// The rows show that only the sequence of conversions is compared, not the text: "%s - %d" against
// "%s -- %d" passes (both s, d), while "%s has %d" against "%d hat %s" fails because the order
// differs. A string marked strftime may reorder its date fields but not replace one. The same
// "%m.%d" text without that mark is compared in order and fails.
TEST(RespackCheck, StringTablesMustAgree) {
    const CheckCase cases[] = {
        {"same numbers and conversions", "1 \"%s - %d\"\n2 \"a\"\n", "1 \"%s -- %d\"\n2 \"b\"\n", true, ""},
        {"number missing from the second", "1 \"a\"\n2 \"b\"\n", "1 \"a\"\n", false,
         "string 2 is missing from"},
        {"number missing from the first", "1 \"a\"\n", "1 \"a\"\n3 \"c\"\n", false,
         "string 3 is missing from"},
        {"conversions swapped", "1 \"%s has %d\"\n", "1 \"%d hat %s\"\n", false, "conversions differ"},
        {"conversion dropped", "1 \"%s: %s\"\n", "1 \"%s\"\n", false, "conversions differ"},
        {"length modifier differs", "1 \"port %hu\"\n", "1 \"Port %u\"\n", false, "conversions differ"},
        {"64-bit size kept", "1 \"%I64u,%03I64u %s\"\n", "1 \"%I64u.%03I64u %s\"\n", true, ""},
        {"a literal percent is no conversion", "1 \"100%% done %d\"\n", "1 \"%d zu 100%%\"\n", true, ""},
        {"date fields reordered", "1 strftime \"%m.%d.%Y\"\n", "1 strftime \"%d.%m.%Y\"\n", true, ""},
        {"date field replaced", "1 strftime \"%m.%d.%Y\"\n", "1 strftime \"%d.%H.%Y\"\n", false,
         "conversions differ"},
        {"plain text reordered is not a date", "1 \"%m.%d\"\n", "1 \"%d.%m\"\n", false, "conversions differ"},
    };
    for (const auto& c : cases) {
        // Labels any failing expectation with the row's name, since all rows share the same
        // assertions.
        SCOPED_TRACE(c.name);
        // A fresh temporary folder for each row, so one row's sets cannot be read by the next.
        TempDir dir;
        // The two sets get different language numbers (1031 and 1033), the third argument of
        // WriteSet.
        const auto a = WriteSet(dir, "a", 1031, c.first);
        const auto b = WriteSet(dir, "b", 1033, c.second);
        const auto r = RunRespack({"check", a, b});
        // A failed check must give exactly 1, not just any nonzero code.
        EXPECT_EQ(r.exitCode, c.passes ? 0 : 1) << r.output;
        if (!c.passes) {
            // The complaint only has to contain the row's fragment somewhere in respack's output.
            EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        }
    }
}

// Each row differs in a single extra file. strings.txt holds string 1 in both sets ("x" and "y"),
// so the string tables agree and the reported difference must come from the named file.
TEST(RespackCheck, OtherKindsMustAgree) {
    // Dialog 7 with controls 1 and 2. The "controls differ" row renumbers control 2 to 3, and the
    // "dialog missing" row gives the second set an empty dialogs.txt.
    constexpr const char* kDialog =
        "dialog 7 10 10 \"T\"\n  1 button \"OK\" default\n  2 button \"X\"\nend\n";
    constexpr const char* kMenu = "menu 9 \"M\"\n  popup \"&F\"\n    item 100 \"&O\"\n  end\nend\n";
    struct OtherCase {
        const char* name;
        const char* file;
        const char* first;
        const char* second;
        const char* message;
    };
    const OtherCase cases[] = {
        {"dialog missing", "dialogs.txt", kDialog, "", "dialog 7 is missing"},
        {"dialog controls differ", "dialogs.txt", kDialog,
         "dialog 7 10 10 \"T\"\n  1 button \"OK\" default\n  3 button \"X\"\nend\n",
         "dialog 7: controls differ"},
        {"menu commands differ", "menus.txt", kMenu,
         "menu 9 \"M\"\n  popup \"&D\"\n    item 101 \"&O\"\n  end\nend\n", "menu 9: items differ"},
        {"shortcut differs", "accelerators.txt", "accelerators 5\n  Ctrl+O 1\nend\n",
         "accelerators 5\n  Ctrl+P 1\nend\n", "accelerator table 5 differs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The fourth argument adds files to the set by name; here the row's file holds `first` in
        // set a and `second` in set b.
        const auto a = WriteSet(dir, "a", 1031, "1 \"x\"\n", {{c.file, c.first}});
        const auto b = WriteSet(dir, "b", 1033, "1 \"y\"\n", {{c.file, c.second}});
        const auto r = RunRespack({"check", a, b});
        // Every row here is a mismatch, so the exit code is always expected to be 1.
        EXPECT_EQ(r.exitCode, 1) << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    }
}

// A set that names its modifier keys has its menus' shortcut columns held to those names and to
// its shortcut table.
TEST(RespackCheck, MenuShortcutsUseTheLanguagesKeyNamesAndTheTablesKeys) {
    // A row whose message is empty must pass. For such a row the find at the end of the loop still
    // holds, because searching for "" finds position 0.
    const struct {
        const char* name;
        const char* item;
        const char* message;  // empty: passes
    } cases[] = {
        {"the set's names", "item 5 \"&X\\tStrg-M\"\n    item 6 \"&Y\\tAlt-Umschalt-F5\"", ""},
        {"another language's name", "item 5 \"&X\\tCtrl-M\"", "\"Ctrl\" is not a key name of this language"},
        {"not the table's key", "item 5 \"&X\\tStrg-N\"", "its shortcut is Strg-M"},
        {"a command outside the table", "item 6 \"&Y\\tAlt-Shift-F5\"", "\"Shift\" is not a key name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The row's item lines go inside a single popup of menu 9, and both sets get this same
        // menu.
        const std::string menu =
            std::string("menu 9 \"M\"\n  popup \"&F\"\n    ") + c.item + "\n  end\nend\n";
        // Set a names its modifiers Strg, Alt and Umschalt and binds Ctrl+M to command 5. So item
        // 5 must show Strg-M: Ctrl-M and Strg-N are rejected. Item 6 is outside the table, so its
        // Alt-Umschalt-F5 passes only on the key names, and Alt-Shift-F5 fails on "Shift".
        const auto a = WriteSet(dir, "a", 1031, "1 \"x\"\n",
                                {{"language.txt", "language 1031\nkeys \"Strg\" \"Alt\" \"Umschalt\"\n"},
                                 {"menus.txt", menu},
                                 {"accelerators.txt", "accelerators 5\n  Ctrl+M 5\nend\n"}});
        // Set b has no language.txt. The first row expects the Strg/Umschalt columns in its menu
        // to pass as well.
        const auto b =
            WriteSet(dir, "b", 1033, "1 \"y\"\n",
                     {{"menus.txt", menu}, {"accelerators.txt", "accelerators 5\n  Ctrl+M 5\nend\n"}});
        const auto r = RunRespack({"check", a, b});
        // An empty message (first character '\0') selects exit code 0; any other message selects
        // 1.
        EXPECT_EQ(r.exitCode, *c.message == '\0' ? 0 : 1) << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    }
}

// A broken source must make `pack` fail with exit code 1, print a hint containing the row's
// fragment (for the bad escape, the file and line "strings.txt:2"), and leave no output file
// behind.
TEST(RespackCheck, MalformedSourcesNameFileAndLine) {
    const std::pair<const char*, const char*> cases[] = {
        {"1 \"a\"\n2 \"bad \\q escape\"\n", "strings.txt:2"},
        {"1 \"a\"\n1 \"again\"\n", "defined twice"},
        {"1 \"unterminated\n", "missing closing quote"},
        {"x \"a\"\n", "expected a number"},
    };
    for (const auto& [strings, message] : cases) {
        SCOPED_TRACE(strings);
        TempDir dir;
        const auto a = WriteSet(dir, "a", 1031, strings);
        // Packing a single set is enough to reach the parser; no second set is needed to find
        // these errors.
        const auto r = RunRespack({"pack", a, dir.File("out.pack")});
        EXPECT_EQ(r.exitCode, 1) << r.output;
        EXPECT_NE(r.output.find(message), std::string::npos) << r.output;
        // An ifstream on a missing file is not good(), so this checks that a failed pack writes no
        // out.pack at all.
        EXPECT_FALSE(std::ifstream(dir.File("out.pack")).good());
    }
    // Two more broken sets, checked only for the exit code: a dialog whose controls have no
    // closing `end`, and an accelerator on the key "Enter".
    TempDir dir;
    const auto noEnd =
        WriteSet(dir, "a", 1031, "", {{"dialogs.txt", "dialog 1 1 1 \"T\"\n  1 button \"x\"\n"}});
    EXPECT_EQ(RunRespack({"pack", noEnd, dir.File("o")}).exitCode, 1);
    const auto badKey =
        WriteSet(dir, "b", 1031, "", {{"accelerators.txt", "accelerators 1\n  Ctrl+Enter 5\nend\n"}});
    EXPECT_EQ(RunRespack({"pack", badKey, dir.File("o")}).exitCode, 1);
}

// `ids` reads a names file of "kind Name number" lines, checks each number against the set, and
// writes a header. Strings, dialogs, menus, commands and accelerator tables become std::uint32_t
// constants with the prefixes kStr, kDlg, kMenu, kCmd and kAccel; controls become int kCtl
// constants.
TEST(RespackIds, NamesEveryKindBesideItsNumberAndRefusesWhatIsNotThere) {
    TempDir dir;
    const auto set =
        WriteSet(dir, "a", 1031, "30 \"Text\"\n",
                 {{"dialogs.txt", "dialog 7 10 10 \"T\"\n  1 button \"OK\"\n  1002 listview \"\"\nend\n"},
                  {"menus.txt", "menu 9 \"M\"\n  popup \"&F\"\n    item 100 \"&O\"\n  end\nend\n"},
                  {"accelerators.txt", "accelerators 5\n  Ctrl+P 101\nend\n"}});
    // Shows what the names file allows: lines starting with '#' are comments. "control Page.List"
    // refers to the dialog just named Page and yields kCtlPageList, while "control Ok" needs no
    // dialog. Command 101 exists only in the accelerator table and is still accepted.
    constexpr const char* kGood =
        "# a comment\nstring Hello 30\ndialog Page 7\ncontrol Page.List 1002\ncontrol Ok 1\n"
        "menu Context 9\ncommand Open 100\ncommand Print 101\naccelerators Main 5\n";
    dir.Write("good.txt", kGood);
    const auto r = RunRespack({"ids", dir.File("good.txt"), set, dir.File("ids.h")});
    // ASSERT stops the test here, so the header is never read after a failed run.
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const std::string header = test::ReadFile(dir.File("ids.h"));
    // Each expected declaration only has to appear somewhere in the header; on failure the whole
    // header is printed.
    for (const char* line :
         {"std::uint32_t kStrHello = 30;", "std::uint32_t kDlgPage = 7;", "int kCtlPageList = 1002;",
          "int kCtlOk = 1;", "std::uint32_t kMenuContext = 9;", "std::uint32_t kCmdOpen = 100;",
          "std::uint32_t kCmdPrint = 101;", "std::uint32_t kAccelMain = 5;"}) {
        EXPECT_NE(header.find(line), std::string::npos) << line << "\n" << header;
    }

    // Each names file must be refused with exit code 1. Numbers are checked per kind: 30 is a
    // string but no image. A dotted control needs an earlier dialog line for its prefix. A
    // generated name may appear only once, a lowercase name is refused, and an unknown kind is
    // refused.
    const std::pair<const char*, const char*> bad[] = {
        {"string Gone 31\n", "string 31 is not in"},
        {"dialog Page 7\ncontrol Page.Missing 1003\n", "control 1003 is not in"},
        {"control Page.List 1002\n", "control of an unnamed dialog"},
        {"command Nothing 102\n", "command 102 is not in"},
        {"image Icon 30\n", "image 30 is not in"},
        {"string Hello 30\nstring Hello 30\n", "kStrHello is named twice"},
        {"string lower 30\n", "not a name: lower"},
        {"colour Red 30\n", "unknown kind colour"},
    };
    for (const auto& [names, message] : bad) {
        SCOPED_TRACE(names);
        // bad.txt is overwritten by every row; bad.h is checked to be absent after each one.
        dir.Write("bad.txt", names);
        const auto b = RunRespack({"ids", dir.File("bad.txt"), set, dir.File("bad.h")});
        EXPECT_EQ(b.exitCode, 1) << b.output;
        EXPECT_NE(b.output.find(message), std::string::npos) << b.output;
        EXPECT_FALSE(std::ifstream(dir.File("bad.h")).good());
    }
}

// Packs a set that uses every resource kind, then reads the pack back through CResourceLibrary and
// checks that each value survives.
TEST(RespackPack, PackedSetReadsBackWithEveryKind) {
    TempDir dir;
    // The image file lies outside the set; images.txt refers to it as ../img/dot.svg.
    dir.Write("img/dot.svg", "<svg/>");
    // The strings cover the escapes \n, \t, \" and \\, a comment line, and a string continued on
    // an indented next line. String 6, "début " plus "et suite", reads back as "début et suite".
    const auto set =
        WriteSet(dir, "fr", 1036,
                 "# comment\n5 \"Ligne\\nsuivante\\t\\\"citée\\\" \\\\ fin\"\n6 \"début \"\n  \"et suite\"\n",
                 {{"dialogs.txt",
                   "dialog 40 200 100 \"Titre\"\n  - label \"Texte\" center\n  12 link \"Lien\" "
                   "href=\"mailto:a b\"\nend\n"},
                  {"menus.txt",
                   "menu 41 \"CTX\"\n  popup \"&Fichier\"\n    item 300 \"&Ouvrir\\tCtrl-O\"\n    separator\n"
                   "    popup \"Sous\"\n      item 301 \"X\"\n    end\n  end\nend\n"},
                  {"accelerators.txt", "accelerators 42\n  Ctrl+Alt+Shift+F12 300\n  Ctrl+, 301\nend\n"},
                  {"images.txt", "icon 43 16 ../img/dot.svg\nicon 43 48 ../img/dot.svg\n"}});
    const std::string out = dir.File("fr.pack");
    const auto r = RunRespack({"pack", set, out});
    ASSERT_EQ(r.exitCode, 0) << r.output;

    // Reading the pack back needs the library to open the file respack just wrote.
    const auto lib = CResourceLibrary::Open(out);
    ASSERT_TRUE(lib);
    const CResourcePack& pack = lib->Pack();
    EXPECT_EQ(pack.Language(), 1036);
    // The pack holds one set, so the language list is just the 1036 given to WriteSet.
    EXPECT_EQ(lib->Languages(), std::vector<std::uint16_t>{1036});
    EXPECT_EQ(pack.String(5), "Ligne\nsuivante\t\"citée\" \\ fin");
    EXPECT_EQ(pack.String(6), "début et suite");
    // Number 7 was never defined, so String(7) must be empty rather than some text.
    EXPECT_FALSE(pack.String(7));

    const auto dlg = pack.Dialog(40);
    ASSERT_TRUE(dlg);
    EXPECT_EQ(dlg->width, 200);
    EXPECT_EQ(dlg->title, "Titre");
    ASSERT_EQ(dlg->controls.size(), 2u);
    // A control written with "-" instead of a number reads back with id -1.
    EXPECT_EQ(dlg->controls[0].id, -1);
    EXPECT_TRUE(dlg->controls[0].HasStyle("center"));
    EXPECT_EQ(dlg->Find(12)->Property("href"), "mailto:a b");

    const auto menu = pack.GetMenu(41);
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->name, "CTX");
    ASSERT_EQ(menu->items.size(), 1u);
    // The popup holds three children: item 300, the separator at index 1, and the sub-popup
    // "Sous".
    EXPECT_EQ(menu->items[0].children.size(), 3u);
    EXPECT_EQ(menu->items[0].children[1].kind, MenuItem::Kind::Separator);
    // Command 301 sits inside the nested popup, so FindCommand must search sub-menus too.
    ASSERT_NE(menu->FindCommand(301), nullptr);
    EXPECT_EQ(menu->FindCommand(300)->text, "&Ouvrir\tCtrl-O");

    const auto acc = pack.Accelerators(42);
    ASSERT_TRUE(acc);
    ASSERT_EQ(acc->entries.size(), 2u);
    // The three modifiers of Ctrl+Alt+Shift+F12 are combined into one bit mask, and the key keeps
    // only "F12". In "Ctrl+," the key is the comma itself.
    EXPECT_EQ(acc->entries[0].modifiers, kAccelCtrl | kAccelAlt | kAccelShift);
    EXPECT_EQ(acc->entries[0].key, "F12");
    EXPECT_EQ(acc->entries[1].key, ",");

    const auto img = pack.Image(43);
    ASSERT_TRUE(img);
    // The two icon lines with number 43 become two variants of one image, in file order: sizes 16
    // and 48, both with format "svg" and the file's bytes.
    ASSERT_EQ(img->variants.size(), 2u);
    EXPECT_EQ(img->variants[1].size, 48);
    EXPECT_EQ(img->variants[1].format, "svg");
    EXPECT_EQ(img->variants[1].bytes, "<svg/>");
}

}  // namespace
}  // namespace quivern::test
