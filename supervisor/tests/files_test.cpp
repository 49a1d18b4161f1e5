// Uncompression with zlib: whole files only; anything cut short is deleted and reported as a failure.
#include "board_fixture.h"

#include "files.h"

#include <memory>

#include <sys/mount.h>
#include <zlib.h>

using namespace board;

namespace {

// Fixture for the filesOuncompressInDir cases, which adds the input and output directories to the
// board's own setup.
class Uncompress : public BoardTest {
protected:
    void SetUp() override
    {
        BoardTest::SetUp();
        // mkdir -p also succeeds when the directories already exist, so each case starts with both
        // present.
        ASSERT_EQ(0, system("mkdir -p /tmp/in /tmp/out"));
    }

    // Writes content as a single gzip member. A failed ASSERT returns only from this helper, not
    // from the calling case.
    static void gzipFile(const std::string &path, const std::string &content)
    {
        gzFile f = gzopen(path.c_str(), "wb");
        ASSERT_NE(nullptr, f);
        // gzwrite returns the count of uncompressed bytes it took, so a short count means the
        // input was not written whole.
        ASSERT_EQ(static_cast<int>(content.size()), gzwrite(f, content.data(), content.size()));
        ASSERT_EQ(Z_OK, gzclose(f));
    }
};

// The supervisor's commands: each runs in a group of its own. Once the board shuts down, one that is not
// the stop's work does not start, and one under way is ended, deaf to SIGTERM or not, with what it
// started; so is one past its bound.
using Commands = BoardTest;

TEST_F(Commands, AreEndedByAStopOrTheirBound)
{
    // The shell ignores SIGTERM, records its own pid and that of a background sleep, then waits.
    // The two pid files let the case check that both processes end, not just the shell.
    const char *hanging = "trap '' TERM; echo $$ >/tmp/cmd.pid; sleep 60 & echo $! >/tmp/child.pid; wait";
    // Each row says whether the command runs as the stop's work, its bound, whether the shutdown
    // flag is set before the call or once the child exists, and whether the shell got far enough
    // to write its pid.
    const struct {
        const char *what;
        bool stopWork;
        long bound;
        bool shuttingBefore;
        bool shuttingDuring;
        bool runs;
    } cases[] = {
        {"the stop's work past its bound", true, 2000, true, false, true},
        {"a check when a stop begins", false, -1, false, true, true},
        {"a check once the stop has begun", false, -1, true, false, false},
    };
    for (const auto &c : cases) {
        // Removing old pid files first keeps the previous row's pids from counting as a run or a
        // leftover.
        unlink("/tmp/cmd.pid");
        unlink("/tmp/child.pid");
        g_shuttingDown = c.shuttingBefore;
        std::atomic<bool> done{false};
        std::atomic<int> status{0};
        std::thread command([&] {
            // The MorvStopWork lives for the whole call; a null pointer makes the command an
            // ordinary one.
            std::unique_ptr<MorvStopWork> work(c.stopWork ? new MorvStopWork : nullptr);
            status = filesIrunShell(hanging, c.bound);
            done = true;
        });
        if (c.shuttingDuring) {
            // Waiting for child.pid ensures both the shell and its sleep exist before the flag
            // changes, so the end must reach the whole group.
            EXPECT_TRUE(waitFor([] { return !readFile("/tmp/child.pid").empty(); }, PATIENCE_MS)) << c.what;
            g_shuttingDown = true;
        }
        EXPECT_TRUE(advanceUntil([&] { return done.load(); })) << c.what;
        command.join();
        // Every row expects -1: a command refused, stopped or cut off at its bound counts as
        // failed.
        EXPECT_EQ(-1, status.load()) << c.what;
        EXPECT_EQ(c.runs, !readFile("/tmp/cmd.pid").empty()) << c.what;
        for (const char *file : {"/tmp/cmd.pid", "/tmp/child.pid"}) {
            // An empty or missing pid file gives 0 from atoi, so a command that never ran is
            // skipped.
            const pid_t pid = atoi(readFile(file).c_str());
            if (pid > 0) EXPECT_TRUE(waitFor([&] { return reaped(pid); }, PATIENCE_MS)) << c.what << " left " << file;
        }
    }
    // g_shuttingDown is shared by the whole board, so it is cleared for the cases that follow.
    g_shuttingDown = false;
}

TEST_F(Uncompress, AFileIsCopiedWholeInBlocks)
{
    std::string content;
    // Distinct numbered lines past 100000 bytes make the copy loop, and a dropped or repeated
    // block shows up in the comparison.
    for (int i = 0; content.size() < 100000; ++i) content += "line " + std::to_string(i) + "\n";
    gzipFile("/tmp/in/big.bin.gz", content);
    EXPECT_EQ("/tmp/out/big.bin", filesOuncompressInDir("/tmp/in/big.bin.gz", "/tmp/out"));
    EXPECT_EQ(content, readFile("/tmp/out/big.bin"));
    // A trailing slash on the directory yields the same output path, without a doubled slash.
    EXPECT_EQ("/tmp/out/big.bin", filesOuncompressInDir("/tmp/in/big.bin.gz", "/tmp/out/"));
}

TEST_F(Uncompress, BadNamesAndBadInputLeaveNoOutput)
{
    gzipFile("/tmp/in/data.gz", std::string(50000, 'd'));
    // Cut short: the stream ends in the middle.
    const std::string whole = readFile("/tmp/in/data.gz");
    // Half of a valid file keeps a good header but ends the stream mid-way.
    writeFile("/tmp/in/cut.gz", whole.substr(0, whole.size() / 2));
    writeFile("/tmp/in/plain.gz", "not compressed at all");
    gzipFile("/tmp/in/two.gz", "first member\n");
    // A second member appended by gzip; the output must hold both members' text.
    ASSERT_EQ(0, system("echo second member | gzip >>/tmp/in/two.gz"));
    // The directory alone is 149 characters, and with "/data" it reaches 154, past the bound of
    // 151.
    const std::string longDir = "/tmp/out/" + std::string(140, 'd');
    ASSERT_EQ(0, mkdir(longDir.c_str(), 0755));
    const struct {
        std::string file, directory, logged, output;
    } cases[] = {
        {"/tmp/in/data", "/tmp/out", "filesOuncompressInDir: src file /tmp/in/data doesn't end with .gz\n", ""},
        {".gz", "/tmp/out", "filesOuncompressInDir: src file .gz doesn't end with .gz\n", ""},
        {"/tmp/in/data.gz", "/tmp/none", "filesOuncompressInDir: destination /tmp/none doesn't exist !\n", ""},
        {"/tmp/in/data.gz", longDir, "filesOuncompressInDir: output file name too long !!\n", ""},
        {"/tmp/in/missing.gz", "/tmp/out", "filesOuncompressInDir: can't gzopen /tmp/in/missing.gz\n", ""},
        {"/tmp/in/cut.gz", "/tmp/out", "filesOuncompressInDir: gzread failed (error: unexpected end of file) in /tmp/in/cut.gz\n",
         "/tmp/out/cut"},
        {"/tmp/in/plain.gz", "/tmp/out", "filesOuncompressInDir: gzread failed (error: incorrect header check) in /tmp/in/plain.gz\n",
         "/tmp/out/plain"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ("", filesOuncompressInDir(c.file.c_str(), c.directory.c_str()));
        EXPECT_TRUE(logHas(c.logged)) << mainLog();
        // cut and plain had output created before the read failed; the check proves none is left
        // readable.
        if (!c.output.empty()) EXPECT_FALSE(filesBreadable(c.output.c_str()));
    }
    EXPECT_EQ("/tmp/out/two", filesOuncompressInDir("/tmp/in/two.gz", "/tmp/out"));
    EXPECT_EQ("first member\nsecond member\n", readFile("/tmp/out/two"));
    // Exactly at the bound of 151 characters.
    const std::string fits = "/tmp/out/" + std::string(151 - 9 - 7, 'f');
    ASSERT_EQ(0, mkdir(fits.c_str(), 0755));
    // Together with the longDir row, this pins the name bound from both sides.
    EXPECT_EQ(fits + "/data", filesOuncompressInDir("/tmp/in/data.gz", fits.c_str()));
}

// The last block is written only when the file is closed: a full file system fails the close.
TEST_F(Uncompress, AFailedCloseDeletesTheOutputAndFails)
{
    gzipFile("/tmp/in/small.gz", "small content\n");
    ASSERT_EQ(0, mkdir("/tmp/full", 0755));
    ASSERT_EQ(0, mount("full", "/tmp/full", "tmpfs", 0, "size=4k"));
    // The filler takes the whole 4k tmpfs, and the expected log places the failure at fclose.
    writeFile("/tmp/full/filler", std::string(4096, 'f'));
    EXPECT_EQ("", filesOuncompressInDir("/tmp/in/small.gz", "/tmp/full"));
    EXPECT_TRUE(logHas("filesOuncompressInDir: fclose failed (file /tmp/full/small)\n")) << mainLog();
    EXPECT_FALSE(filesBreadable("/tmp/full/small"));
    // Unmounted so the small tmpfs does not outlive the case.
    umount("/tmp/full");
}

}  // namespace
