// The model table: parsing "model.txt", the built-in rows, and lookups.
#include "qvlib/session/model_table.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

using qv::ModelInfo;

namespace {

// Hands the text to ParseModelFile as a read-only in-memory stream of exactly its characters; the
// string is taken by value so its buffer stays alive until fclose.
std::vector<ModelInfo> Parse(std::string text) {
    FILE* f = fmemopen(text.data(), text.size(), "r");
    auto rows = qv::ParseModelFile(f);
    fclose(f);
    return rows;
}

}  // namespace

// Of the seven lines, only AAA, BBB, EEE and FFF become rows: BBB's two empty fields are skipped
// to leave four, EEE keeps its first four of six, FFF's trailing comma adds only an empty field,
// and the blank line adds nothing.
TEST(ModelFile, FourOrSixFieldsMakeARowAndEmptyFieldsAreSkipped) {
    auto rows = Parse(
        "AAA,ID1,4800,115200\n"
        "BBB,,ID2,,9600,19200\n"     // empty fields skipped: four fields
        "CCC,ID3,4800\n"             // three: ignored
        "DDD,ID4,4800,115200,x\n"    // five: ignored
        "EEE,ID5,57600,38400,x,y\n"  // six: the first four count
        "FFF,ID6,4800,115200,\r\n"   // a trailing comma and a CRLF line end
        "\n");
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].name, "AAA");
    EXPECT_EQ(rows[0].id_code, "ID1");
    EXPECT_EQ(rows[0].nmea_baud, 4800);
    EXPECT_EQ(rows[0].command_baud, 115200);
    EXPECT_EQ(rows[1].name, "BBB");
    EXPECT_EQ(rows[1].command_baud, 19200);
    EXPECT_EQ(rows[2].name, "EEE");
    EXPECT_EQ(rows[2].nmea_baud, 57600);
    EXPECT_EQ(rows[3].name, "FFF");
    EXPECT_EQ(rows[3].command_baud, 115200);
}

TEST(ModelFile, FieldsAreNotTrimmedAndNumbersReadLikeTheCLibrary) {
    auto rows = Parse(" A ,ID,  -4800x, abc\n");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name, " A ");
    // Numbers are read the way strtol does: leading blanks are skipped and reading stops at the x,
    // so "  -4800x" gives -4800, while " abc" has no digits and gives 0.
    EXPECT_EQ(rows[0].nmea_baud, -4800);
    EXPECT_EQ(rows[0].command_baud, 0);
    auto big = Parse("A,ID,99999999999999,1\n");
    ASSERT_EQ(big.size(), 1u);
    // A value past the int range ends at INT32_MAX rather than wrapping.
    EXPECT_EQ(big[0].nmea_baud, INT32_MAX);
}

TEST(ModelFile, AnOverlongLineEndsReading) {
    // The 1500-character line stops the parse, so B after it is never reached.
    std::string text = "A,ID,1,2\n" + std::string(1500, 'x') + "\nB,ID,1,2\n";
    auto rows = Parse(text);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name, "A");
    // A last line without a line end still counts.
    EXPECT_EQ(Parse("A,ID,1,2\nB,ID,3,4").size(), 2u);
}

// The 1023 cases keep all three rows and the 1024 cases keep only A; since the 1023 line with CRLF
// is still read, the carriage return does not count towards the limit.
TEST(ModelFile, ALineOfUpTo1023CharactersIsReadAndALongerOneEndsReading) {
    struct Case {
        size_t length;  // of the middle line, without its line end
        const char* end;
        size_t rows;
    };
    for (const Case& c :
         {Case{1023, "\n", 3}, Case{1023, "\r\n", 3}, Case{1024, "\n", 1}, Case{1024, "\r\n", 1}}) {
        std::string line = "LONG,ID,1,2";
        // Pads with zeros to exactly c.length characters: for 1023, the 11 characters of
        // LONG,ID,1,2 plus 1012 zeros.
        line += std::string(c.length - line.size(), '0');
        auto rows = Parse("A,ID,1,2\n" + line + c.end + "B,ID,1,2\n");
        ASSERT_EQ(rows.size(), c.rows) << c.length;
        EXPECT_EQ(rows.back().name, c.rows == 3 ? "B" : "A") << c.length;
    }
}

TEST(ModelTable, AModelFileThatIsNoRegularFileGivesNoRowsAndNeverBlocks) {
    char dir[] = "/tmp/qvmodels-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string fifo = std::string(dir) + "/fifo", folder = std::string(dir) + "/folder",
                      empty = std::string(dir) + "/empty";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    fclose(fopen(empty.c_str(), "w"));
    struct Case {
        std::string path;
        qv::ModelSource source;
        size_t rows;
    };
    for (const Case& c : {Case{fifo, qv::ModelSource::kUnusableFile, 0},
                          Case{folder, qv::ModelSource::kUnusableFile, 0},
                          Case{empty, qv::ModelSource::kUnusableFile, 0},
                          Case{std::string(dir) + "/missing", qv::ModelSource::kBuiltIn, 12}}) {
        qv::ModelTable table;
        // Load runs on another thread so an open that blocks on the FIFO cannot hang the test; the
        // main thread waits at most five seconds.
        auto load = std::async(std::launch::async, [&] { return table.Load(c.path.c_str()); });
        if (load.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            // Blocked in the open: the FIFO's other end releases it, and the case has failed.
            close(open(c.path.c_str(), O_WRONLY | O_NONBLOCK));
            ADD_FAILURE() << c.path << " blocked the load";
        }
        EXPECT_EQ(load.get(), c.source) << c.path;
        EXPECT_EQ(table.Rows().size(), c.rows) << c.path;
    }
    std::filesystem::remove_all(dir);
}

// All twelve rows have six-character names, seven-character ID codes and a 115200 command rate;
// only the first and last also use 115200 for NMEA, and the default model is row 5.
TEST(ModelTable, BuiltInRowsFollowTheProductList) {
    const auto& rows = qv::BuiltInModels();
    ASSERT_EQ(rows.size(), 12u);
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].name.size(), 6u);
        EXPECT_EQ(rows[i].id_code.size(), 7u);
        EXPECT_EQ(rows[i].command_baud, 115200);
        EXPECT_EQ(rows[i].nmea_baud, (i == 0 || i == 11) ? 115200 : 4800);
    }
    EXPECT_EQ(qv::DefaultModel().name, rows[5].name);
}

TEST(ModelTable, MissingFileGivesBuiltInRowsAndLookupIsExact) {
    qv::ModelTable table;
    table.Load("/nonexistent/model.txt");
    EXPECT_EQ(table.Rows().size(), 12u);
    EXPECT_TRUE(table.Find("Z31STD").has_value());
    // Lookup compares names exactly, so a lower-case name or an empty one finds nothing.
    EXPECT_FALSE(table.Find("z31std").has_value());
    EXPECT_FALSE(table.Find("").has_value());
}
