// The tolvane command-line tool, run as a separate process against real
// streams in a fresh folder per test.
#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "../support.h"
#include "tolvane.h"

namespace {

struct Result {
    int status = -1;
    std::string out, err;
};

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void spit(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
}

int exit_status(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

// Exit status of a child; a child still running after the deadline is
// killed and reported as -1, so that a hung tool fails the test instead of
// hanging it. The deadlines are for hangs only: two busy cores under a
// sanitizer may take seconds to start a process.
int wait_exit(pid_t pid, double seconds = 120) {
    int st = 0;
    for (int i = 0; i < int(seconds * 200); ++i) {
        if (waitpid(pid, &st, WNOHANG) == pid) return exit_status(st);
        usleep(5000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    return -1;
}

// Shared objects whose names hold `part`, a path escaped as object names
// escape it (other suites on the machine may use the same file names).
std::vector<std::string> shm_entries_with(const std::string& part) {
    std::vector<std::string> out;
    if (DIR* d = opendir("/dev/shm")) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name).find(part) != std::string::npos) out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}

std::string escaped(const std::string& path) {
    std::string out;
    for (unsigned char c : path) {
        char buf[4];
        std::snprintf(buf, sizeof buf, std::isalnum(c) || c == '_' || c == '-' ? "%c" : "%%%02X", c);
        out += buf;
    }
    return out;
}

bool wait_for(const std::function<bool()>& cond, double seconds = 120) {
    for (int i = 0; i < int(seconds * 200); ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

// True while process pid sleeps in a write to a full pipe whose read end is fd.
bool blocked_on_pipe(pid_t pid, int fd) {
    int queued = 0;
    if (ioctl(fd, FIONREAD, &queued) != 0 || queued == 0) return false;
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos || stat.size() < paren + 3 || stat[paren + 2] != 'S') return false;
    std::string wchan = slurp("/proc/" + std::to_string(pid) + "/wchan");
    return wchan.find("pipe_write") != std::string::npos || wchan == "0" || wchan.empty();  // hidden by the kernel
}

// Header bytes of a stream, seen without claiming anything.
uint8_t tail_map(const std::string& name) {
    void* h = kx_Attach(name.c_str());
    if (!h) return 0xff;
    uint8_t m = static_cast<const uint8_t*>(kx_HeaderPtr(h))[KX_HDR_TAIL_MAP];
    kx_CloseWrite(h);
    return m;
}

// True once a slot not claimed in `before` is claimed and its reader has
// finished claiming it: the claim bit comes first, the slot's tail (set to
// the head) and its EvIsOn byte after, so a writer must wait for the byte.
bool new_reader_ready(const std::string& name, uint8_t before) {
    void* h = kx_Attach(name.c_str());
    if (!h) return false;
    const auto* hdr = static_cast<const uint8_t*>(kx_HeaderPtr(h));
    uint8_t fresh = uint8_t(hdr[KX_HDR_TAIL_MAP] & ~before);
    bool ready = false;
    for (int slot = 0; slot < KX_SLOTS; ++slot)
        if ((fresh >> slot) & 1) ready = ready || hdr[KX_HDR_EV_IS_ON + slot] == 1;
    kx_CloseWrite(h);
    return ready;
}

class Tool : public ::testing::Test {
protected:
    std::string dir;

    void SetUp() override {
        char t[] = "/tmp/tolvane-tooltest.XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir = t;
        chmod(dir.c_str(), 0755);  // lets the unprivileged run of the permission case reach its file
    }

    void TearDown() override {
        // Stream files with the library's shared objects, then the rest.
        if (DIR* d = opendir(dir.c_str())) {
            std::vector<std::string> names;
            while (dirent* e = readdir(d)) {
                std::string n = e->d_name;
                if (n.size() > 2 && n.ends_with(".#")) names.push_back(dir + "/" + n.substr(0, n.size() - 2));
            }
            closedir(d);
            for (const auto& n : names) kx_RemoveStream(n.c_str());
        }
        std::string cmd = "chmod -R u+rwx '" + dir + "' 2>/dev/null; rm -rf '" + dir + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }

    std::string stream(const std::string& n) const { return dir + "/" + n; }

    // Starts a program with stdin, stdout and stderr redirected to files
    // ("" leaves stdin on /dev/null).
    pid_t start(const std::vector<std::string>& argv, const std::string& in, const std::string& out,
                const std::string& err, bool as_nobody = false, const std::string& tmpdir = "") {
        pid_t pid = fork();
        if (pid == 0) {
            int i = open(in.empty() ? "/dev/null" : in.c_str(), O_RDONLY);
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(i, 0);
            dup2(o, 1);
            dup2(e, 2);
            if (!tmpdir.empty()) setenv("TMPDIR", tmpdir.c_str(), 1);
            if (as_nobody && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(126);
            testsupport::ExecHelper(argv);
            _exit(127);
        }
        return pid;
    }

    std::vector<std::string> tool(std::vector<std::string> args) const {
        args.insert(args.begin(), TOLVANE_TOOL);
        return args;
    }

    Result finish(pid_t pid) {
        int status = wait_exit(pid);
        return {status, slurp(dir + "/out.txt"), slurp(dir + "/err.txt")};
    }

    Result run(const std::vector<std::string>& args, const std::string& input = "", bool as_nobody = false,
               const std::string& tmpdir = "") {
        std::string in;
        if (!input.empty()) spit(in = dir + "/in.bin", input);
        return finish(start(tool(args), in, dir + "/out.txt", dir + "/err.txt", as_nobody, tmpdir));
    }

    // A default stream with some records and a parameter block of Freq.
    void make_stream(const std::string& name, int records, int32_t freq = 1000) {
        void* w = kx_OpenWrite(name.c_str(), 0, freq);
        ASSERT_NE(w, nullptr) << kx_LastError();
        uint32_t rec[25];
        for (int i = 0; i < records; ++i) {
            for (uint32_t& x : rec) x = uint32_t(i);
            ASSERT_NE(kx_Write(w, rec, sizeof rec), KX_WRITE_REJECTED);
        }
        kx_CloseWrite(w);
    }

    // A process running "tolvane cat ARGS..." with its slot claimed.
    pid_t start_cat(const std::string& name, std::vector<std::string> args, const std::string& out) {
        uint8_t before = tail_map(name);
        args.insert(args.begin(), {"cat", name});
        pid_t pid = start(tool(args), "", out, dir + "/cat.err");
        EXPECT_TRUE(wait_for([&] { return new_reader_ready(name, before); })) << slurp(dir + "/cat.err");
        return pid;
    }
};

TEST_F(Tool, InfoDecodesAStreamWithKnownContents) {
    const std::string s = stream("known");
    make_stream(s, 5, 1000);
    void* w = kx_OpenWrite(s.c_str(), 0, 1000);
    ASSERT_NE(w, nullptr);
    std::memcpy(static_cast<TADParams*>(kx_GetParamPtr(w))->Labels[3], "chanA", 5);
    void* r0 = kx_OpenRead(s.c_str());
    void* r1 = kx_OpenRead(s.c_str());
    ASSERT_EQ(kx_TailIs(r1), 1);
    uint32_t rec[25] = {};
    for (int i = 0; i < 5; ++i) kx_Write(w, rec, sizeof rec);
    uint8_t buf[KX_DEFAULT_ITEM_SIZE];
    ASSERT_EQ(kx_Read(r0, buf), sizeof rec);
    ASSERT_EQ(kx_Read(r0, buf), sizeof rec);

    Result j = run({"info", s, "--json"});
    EXPECT_EQ(j.status, 0) << j.err;
    const std::string me = std::to_string(getpid());
    for (const std::string& want : std::vector<std::string>{
             "\"file_size\": 6148096,", "\"file_size_matches\": true", "\"items\": 4096,", "\"item_size\": 1496,",
             "\"records_written\": 10,", "\"head\": {\"offset\": 19096, \"position\": 12, \"node\": 10}",
             "\"claimed_slots\": 2,",
             "{\"slot\": 0, \"claimed\": true, \"owner\": \"alive\", \"owner_pid\": " + me +
                 ", \"owner_command\": \"test_tool\", \"tail_offset\": 14596, \"tail_position\": 9, \"pending\": 3, \"writes_before_lapped\": 4093,",
             "{\"slot\": 1, \"claimed\": true, \"owner\": \"alive\", \"owner_pid\": " + me +
                 ", \"owner_command\": \"test_tool\", \"tail_offset\": 11596, \"tail_position\": 7, \"pending\": 5,",
             "{\"slot\": 2, \"claimed\": false, \"owner\": \"free\", \"owner_pid\": null, \"owner_command\": null, "
             "\"tail_offset\": 4096, "
             "\"tail_position\": 2, \"pending\": null,",
             "\"BinWidthUs\": 1000, \"UsedChanNumber\": 340, \"MaxChanNumber\": 340, \"AdRangeIndex\": 1, "
             "\"CalChannel\": 0, \"CalThreshold\": 100, \"CalCode\": 200, \"IntCode\": 255,",
             std::string("\"Labels\": [\"\", \"\", \"\", \"chanA\", \"\",")})
        EXPECT_NE(j.out.find(want), std::string::npos) << want << "\n" << j.out;

    // The same facts in the text form, and the stream's .# file name accepted.
    Result t = run({"info", s + ".#"});
    EXPECT_EQ(t.status, 0) << t.err;
    for (const std::string& want :
         std::vector<std::string>{std::string("written     10 records"), std::string("head        node 10 of 4,096 (kx_HeadPos 12)"),
          std::string("2 of 8 claimed"), "0    claimed  pid " + me + " (test_tool)", "1    claimed  pid " + me + " (test_tool)",
          std::string("Labels (1 set) 3:\"chanA\"")})
        EXPECT_NE(t.out.find(want), std::string::npos) << want << "\n" << t.out;
    EXPECT_EQ(t.out.find("InitClock"), std::string::npos) << "fields the library never touches only with --all";
    EXPECT_EQ(t.out.find("2    free"), std::string::npos) << t.out;
    Result all = run({"info", s, "--all"});
    for (const char* want : {"file size   6,148,096 bytes, as the header describes", "InitClock 0 0 0 0 0 0 0 0",
                             "2    free"})
        EXPECT_NE(all.out.find(want), std::string::npos) << want << "\n" << all.out;

    kx_CloseRead(r0);
    kx_CloseRead(r1);
    kx_CloseWrite(w);
}

// Records of many sizes go through "cat --raw | write" from stream a to
// stream b; a reader of b gets exactly what a reader of a gets.
TEST_F(Tool, CatRawIntoWriteCopiesEveryRecordByteForByte) {
    const std::string a = stream("a"), b = stream("b");
    make_stream(a, 0);
    make_stream(b, 0);
    void* rb = kx_OpenRead(b.c_str());
    void* ra = kx_OpenRead(a.c_str());
    const int n = 3000;  // below the ring's 4096: nobody can be lapped
    const std::string tool = testsupport::ShellCommand(TOLVANE_TOOL);
    std::string sh = tool + " cat " + a + " --raw --follow --count " + std::to_string(n) + " | " + tool + " write " + b;
    uint8_t before = tail_map(a);
    pid_t pipeline = start({"/bin/sh", "-c", sh}, "", dir + "/out.txt", dir + "/err.txt");
    ASSERT_TRUE(wait_for([&] { return new_reader_ready(a, before); }));

    void* w = kx_OpenWrite(a.c_str(), 0, 1000);
    std::mt19937 rng(7);
    std::vector<uint8_t> rec(KX_DEFAULT_ITEM_SIZE);
    for (int i = 0; i < n; ++i) {
        int32_t size = i < 4 ? std::array<int32_t, 4>{1, 7, 1492, 1496}[i] : int32_t(1 + rng() % 1496);
        for (auto& x : rec) x = uint8_t(rng());
        ASSERT_NE(kx_Write(w, rec.data(), size), KX_WRITE_REJECTED);
    }
    kx_CloseWrite(w);
    Result p = finish(pipeline);
    ASSERT_EQ(p.status, 0) << p.err;

    std::vector<uint8_t> want(KX_DEFAULT_ITEM_SIZE), got(KX_DEFAULT_ITEM_SIZE);
    for (int i = 0; i < n; ++i) {
        std::fill(want.begin(), want.end(), 0);
        std::fill(got.begin(), got.end(), 0);
        uint32_t lw = kx_Read(ra, want.data()), lg = kx_Read(rb, got.data());
        ASSERT_EQ(lw, lg) << "record " << i;
        ASSERT_EQ(std::memcmp(want.data(), got.data(), lw / 4 * 4), 0) << "record " << i;
    }
    EXPECT_EQ(kx_NodesToRead(rb), 0u);
    kx_CloseRead(ra);
    kx_CloseRead(rb);
}

// A cat ended by SIGINT or SIGTERM gives its slot back, also when the
// signal finds it blocked on a full output pipe.
TEST_F(Tool, CatReleasesItsSlotWhenInterrupted) {
    struct Case {
        int sig;
        bool blocked_output;
    };
    for (Case c : {Case{SIGINT, false}, Case{SIGTERM, false}, Case{SIGTERM, true}, Case{SIGINT, true}}) {
        SCOPED_TRACE(::testing::Message() << "signal " << c.sig << (c.blocked_output ? ", blocked" : ""));
        const std::string s = stream("sig" + std::to_string(c.sig) + (c.blocked_output ? "b" : ""));
        make_stream(s, 0);
        int fds[2] = {-1, -1};
        std::string out = dir + "/cat.out";
        if (c.blocked_output) {
            ASSERT_EQ(pipe(fds), 0);
            out = "/proc/self/fd/" + std::to_string(fds[1]);
        }
        pid_t cat = start_cat(s, {"--follow"}, out);
        if (c.blocked_output) {
            close(fds[1]);  // the read end stays open and unread
            void* w = kx_OpenWrite(s.c_str(), 0, 1000);
            std::vector<uint8_t> rec(1492, 0xab);
            for (int i = 0; i < 2000; ++i) kx_Write(w, rec.data(), int32_t(rec.size()));  // about 15 MB of hex
            kx_CloseWrite(w);
            ASSERT_TRUE(wait_for([&] { return blocked_on_pipe(cat, fds[0]); })) << "cat never filled the pipe";
        }
        ASSERT_EQ(tail_map(s), 1);
        kill(cat, c.sig);
        EXPECT_EQ(wait_exit(cat), 0) << slurp(dir + "/cat.err");
        EXPECT_EQ(tail_map(s), 0);
        if (fds[0] >= 0) close(fds[0]);
    }
}

TEST_F(Tool, ReleaseSlotFreesTheSlotOfAKilledReader) {
    const std::string s = stream("killed");
    make_stream(s, 0);
    pid_t cat = start_cat(s, {"--follow"}, dir + "/cat.out");
    kill(cat, SIGKILL);
    waitpid(cat, nullptr, 0);
    ASSERT_EQ(tail_map(s), 1) << "a killed reader keeps its slot";

    Result r = run({"release-slot", s, "0"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("released slot 0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("--dead"), std::string::npos) << r.out;
    EXPECT_EQ(tail_map(s), 0);

    r = run({"release-slot", s, "0"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("slot 0 was already free"), std::string::npos) << r.out;

    void* r0 = kx_OpenRead(s.c_str());
    void* r1 = kx_OpenRead(s.c_str());
    r = run({"release-slot", s, "--all"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(tail_map(s), 0) << r.out;
    kx_CloseRead(r0);
    kx_CloseRead(r1);

    r = run({"release-slot", s});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("say which slots: --dead"), std::string::npos) << r.err;
}

// --dead frees the slot of a killed reader, keeps a live one's, and says why;
// info and watch show the dead reader as such.
TEST_F(Tool, ReleaseSlotDeadFreesOnlySlotsOfReadersThatAreGone) {
    const std::string s = stream("dead");
    make_stream(s, 0);
    void* live = kx_OpenRead(s.c_str());
    ASSERT_EQ(kx_TailIs(live), 0);
    pid_t cat = start_cat(s, {"--follow"}, dir + "/cat.out");
    ASSERT_EQ(tail_map(s), 3);
    kill(cat, SIGKILL);
    waitpid(cat, nullptr, 0);
    const std::string gone = "pid " + std::to_string(cat);

    Result i = run({"info", s});
    EXPECT_NE(i.out.find("1    claimed  " + gone + " dead"), std::string::npos) << i.out;
    Result w = run({"watch", s, "--count", "1", "--interval", "0.05"});
    EXPECT_NE(w.out.find("reader " + gone + " is gone"), std::string::npos) << w.out;

    Result r = run({"release-slot", s, "--dead"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("released slot 1: its reader (" + gone + ") is gone"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("kept slot 0: its reader (pid " + std::to_string(getpid()) + ") is running"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(tail_map(s), 1);
    r = run({"release-slot", s, "--dead"});
    EXPECT_NE(r.out.find("no slot held by a dead reader"), std::string::npos) << r.out;
    kx_CloseRead(live);
}

// Each bad input: its exit status, one line naming the problem and the
// file, and the stream file left as it was.
TEST_F(Tool, BadInputsGiveOneClearLineAndChangeNothing) {
    struct Case {
        const char* what;
        std::function<void(const std::string& s)> setup;
        std::vector<std::string> args;  // "@" stands for the stream name
        int status;
        std::vector<std::string> needles;
        bool as_nobody = false;
    };
    const bool root = geteuid() == 0;
    auto stream_file = [](const std::string& s) { return s + ".#"; };
    std::vector<Case> cases = {
        {"no stream", [](const std::string&) {}, {"info", "@"}, 1, {".#"}},
        {"no stream for cat", [](const std::string&) {}, {"cat", "@", "--count", "1"}, 1, {".#"}},
        {"directory", [&](const std::string& s) { mkdir(stream_file(s).c_str(), 0755); }, {"info", "@"}, 1,
         {".#", "director"}},
        {"permission", [&](const std::string& s) {
             make_stream(s, 1);
             chmod(stream_file(s).c_str(), root ? 0600 : 0);
         },
         {"info", "@"}, 1, {".#", "ermission"}, root},
        {"short file", [&](const std::string& s) {
             make_stream(s, 1);
             ASSERT_EQ(truncate(stream_file(s).c_str(), 4096 + 1500 * 10), 0);
         },
         {"info", "@"}, 1, {".#", "short"}},
        {"header without a usable ring", [&](const std::string& s) {
             make_stream(s, 1);
             int fd = open(stream_file(s).c_str(), O_WRONLY);
             uint32_t zero = 0;
             ASSERT_EQ(pwrite(fd, &zero, 4, KX_HDR_ITEM_SIZE), 4);
             close(fd);
         },
         {"info", "@"}, 1, {".#", "item size 0"}},
        {"slot out of range", [&](const std::string& s) { make_stream(s, 1); }, {"release-slot", "@", "8"}, 2,
         {".#", "slot 8", "0 to 7"}},
        {"record larger than the item size", [&](const std::string& s) { make_stream(s, 1, 7); },
         {"write", "@", "--record-size", "1500"}, 1, {".#", "1500", "1496"}},
        {"framed record larger than the item size", [&](const std::string& s) { make_stream(s, 1, 7); },
         {"write", "@"}, 1, {".#", "2000", "1496"}},
        // The stream's folder exists but may not be entered: say so, not "no stream".
        {"folder that cannot be entered", [](const std::string& s) { mkdir(s.c_str(), 0); },
         {"generate", "@/x", "--count", "1"}, 1, {"x.#", "Permission denied"}, root},
        {"folder that cannot be entered, write", [](const std::string& s) { mkdir(s.c_str(), 0); },
         {"write", "@/x"}, 1, {"x.#", "Permission denied"}, root},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string s = stream(std::string("bad") + std::to_string(&c - cases.data()));
        c.setup(s);
        std::string before = slurp(stream_file(s));
        std::vector<std::string> args = c.args;
        for (auto& a : args)
            if (a.starts_with("@")) a = s + a.substr(1);
        std::string input;
        if (c.args[0] == "write" && c.args.size() == 2) input = std::string("\xd0\x07\0\0", 4) + std::string(2000, 'x');
        Result r = run(args, input, c.as_nobody);
        if (c.as_nobody && r.status == 126) {
            std::cerr << "note: case '" << c.what << "' left out: cannot run as an unprivileged user here\n";
            continue;
        }
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        for (const auto& n : c.needles) EXPECT_NE(r.err.find(n), std::string::npos) << "wants '" << n << "': " << r.err;
        EXPECT_NE(r.err.find(s), std::string::npos) << r.err;
        chmod(stream_file(s).c_str(), 0644);
        EXPECT_TRUE(slurp(stream_file(s)) == before) << "the stream file changed";
        struct stat st;
        if (before.empty()) {
            EXPECT_FALSE(stat(stream_file(s).c_str(), &st) == 0 && S_ISREG(st.st_mode))
                << "a failed command created the stream";
        }
    }
    // Usage errors: exit status 2.
    for (std::vector<std::string> args :
         {std::vector<std::string>{"info"}, {"cat", stream("x"), "--bogus"}, {"frobnicate"}, {}}) {
        Result r = run(args);
        EXPECT_EQ(r.status, 2) << r.err;
    }
    EXPECT_EQ(run({"cat", "--help"}).status, 0);
}

// generate writes numbered TDataArray blocks; cat decodes them as CSV.
TEST_F(Tool, GenerateFeedsCatCsv) {
    const std::string s = stream("gen");
    make_stream(s, 0);
    pid_t cat = start_cat(s, {"--csv", "--follow", "--count", "3", "--channels", "4"}, dir + "/cat.out");
    Result g = run({"generate", s, "--count", "3", "--rate", "0", "--wave", "ramp", "--quiet"});
    ASSERT_EQ(g.status, 0) << g.err;
    ASSERT_EQ(wait_exit(cat), 0) << slurp(dir + "/cat.err");
    std::istringstream csv(slurp(dir + "/cat.out"));
    std::vector<std::string> lines;
    for (std::string l; std::getline(csv, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0],
              "record,length,NMaxItems,NItems,ItemSize,TimestampOrig,TimestampDest,TimeCorrection,UserData0,"
              "UserData1,UserData2,UserData3,UserData4,UserData5,UserData6,UserData7,UserData8,IsBlockDevice,ch0,"
              "ch1,ch2,ch3");
    for (int n = 0; n < 3; ++n) {
        std::vector<std::string> f;
        std::stringstream row(lines[n + 1]);
        for (std::string x; std::getline(row, x, ',');) f.push_back(x);
        ASSERT_EQ(f.size(), 22u) << lines[n + 1];
        EXPECT_EQ(f[0], std::to_string(n));
        EXPECT_EQ(f[1], "1492");
        EXPECT_EQ(f[3], "340");
        EXPECT_EQ(f[8], std::to_string(n)) << "block number in UserData0";
        for (int c = 0; c < 4; ++c) EXPECT_EQ(f[18 + c], std::to_string(n * (c + 1))) << "ramp of channel " << c;
    }
}

TEST_F(Tool, WatchWarnsAboutASlotNearlyLapped) {
    const std::string s = stream("watch");
    make_stream(s, 0);
    void* r = kx_OpenRead(s.c_str());
    void* w = kx_OpenWrite(s.c_str(), 0, 1000);
    uint32_t rec[4] = {};
    for (int i = 0; i < 4000; ++i) kx_Write(w, rec, sizeof rec);
    kx_CloseWrite(w);
    Result o = run({"watch", s, "--count", "2", "--interval", "0.1"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("about to be lapped (96 writes left)"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("   4,000 "), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("pid " + std::to_string(getpid()) + " (test_tool)"), std::string::npos) << o.out;
    kx_CloseRead(r);
}

// "1234567" -> "1,234,567", as the tool prints counts.
std::string grouped(uint64_t n) {
    std::string d = std::to_string(n), out;
    for (size_t i = 0; i < d.size(); ++i) {
        if (i && (d.size() - i) % 3 == 0) out += ',';
        out += d[i];
    }
    return out;
}

// A reader process lapped on purpose: every monitor shows its own figures,
// never a sample of the positions (which saw nothing here: the laps were
// over before any monitor started).
TEST_F(Tool, MonitorsShowEachReadersOwnExactAccount) {
    const std::string s = stream("acct");
    make_stream(s, 0);
    testsupport::Pipe ready, go, report;
    pid_t child = fork();
    if (child == 0) {
        void* r = kx_OpenReadExisting(s.c_str());
        int32_t slot = r ? kx_TailIs(r) : -1;
        ready.Send(&slot, sizeof slot);
        char c;
        if (!go.Receive(&c, 1)) _exit(1);
        std::vector<uint8_t> buf(KX_DEFAULT_ITEM_SIZE);
        uint64_t figures[2] = {0, 0};
        while (kx_Read(r, buf.data()) != 0) ++figures[0];
        figures[1] = kx_LostRecords(r);
        report.Send(figures, sizeof figures);
        go.Receive(&c, 1);  // stays claimed until the monitors are done
        kx_CloseRead(r);
        _exit(0);
    }
    int32_t slot = -1;
    ASSERT_TRUE(ready.Receive(&slot, sizeof slot));
    ASSERT_GE(slot, 0);
    void* w = kx_OpenWrite(s.c_str(), 0, 1000);
    uint32_t rec[4] = {};
    for (int i = 0; i < 3 * KX_DEFAULT_ITEMS + 500; ++i) ASSERT_NE(kx_Write(w, rec, sizeof rec), KX_WRITE_REJECTED);
    kx_CloseWrite(w);
    char c = 'g';
    go.Send(&c, 1);
    uint64_t figures[2];
    ASSERT_TRUE(report.Receive(figures, sizeof figures));
    const uint64_t received = figures[0], lost = figures[1];
    ASSERT_EQ(received + lost, 3u * KX_DEFAULT_ITEMS + 500);
    ASSERT_GT(lost, 0u);
    const std::string account = "\"received\": " + std::to_string(received) + ", \"lost\": " + std::to_string(lost) +
                                ", \"account\": \"exact\"";
    Result info = run({"info", s, "--json"});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("{\"slot\": " + std::to_string(slot) + ", \"claimed\": true"), std::string::npos);
    EXPECT_NE(info.out.find(account), std::string::npos) << info.out;
    Result text = run({"info", s});
    EXPECT_TRUE(std::regex_search(text.out, std::regex("\n +" + std::to_string(slot) + " +claimed .* " +
                                                       grouped(received) + " +" + grouped(lost) + "\n")))
        << text.out;
    Result ls = run({"ls", dir, "--json"});
    EXPECT_EQ(ls.status, 0) << ls.err;
    EXPECT_NE(ls.out.find("{\"slot\": " + std::to_string(slot) + ", \"pid\": " + std::to_string(child) + ", " + account +
                          "}"),
              std::string::npos)
        << ls.out;
    Result watch = run({"watch", s, "--count", "1", "--interval", "0.05"});
    EXPECT_EQ(watch.status, 0) << watch.err;
    EXPECT_TRUE(std::regex_search(watch.out, std::regex("\n" + std::to_string(slot) + " +pid " + std::to_string(child) +
                                                        " .* " + grouped(lost) + "  ")))
        << watch.out;
    EXPECT_EQ(watch.out.find("estimate"), std::string::npos) << watch.out;
    go.Send(&c, 1);
    EXPECT_EQ(wait_exit(child), 0);
}

// Records of a raw cat output: the first 32-bit word of each.
std::vector<uint32_t> first_words(const std::string& raw) {
    std::vector<uint32_t> out;
    for (size_t at = 0; at + 8 <= raw.size();) {
        uint32_t len, word;
        std::memcpy(&len, raw.data() + at, 4);
        std::memcpy(&word, raw.data() + at + 4, 4);
        out.push_back(word);
        at += 4 + len;
    }
    return out;
}

// What cat starts with: the records still in the ring, counted from the
// newest back, or all of them; a ring that has gone round holds 4095.
TEST_F(Tool, CatLastAndFromOldestReadRecordsStillInTheRing) {
    struct Case {
        int written;
        std::vector<std::string> flags;
        uint32_t first, count;
    };
    for (const Case& c : {Case{10, {"--last", "3"}, 7, 3}, Case{10, {"--last", "50"}, 0, 10},
                          Case{10, {"--from-oldest"}, 0, 10}, Case{5000, {"--from-oldest"}, 5000 - 4095, 4095},
                          Case{5000, {"--last", "4096"}, 5000 - 4095, 4095}, Case{10, {}, 0, 0}}) {
        SCOPED_TRACE(::testing::Message() << c.written << " written, " << (c.flags.empty() ? "" : c.flags[0]));
        const std::string s = stream("last" + std::to_string(c.written) + (c.flags.empty() ? "" : c.flags.back()));
        kx_RemoveStream(s.c_str());
        make_stream(s, c.written);
        std::vector<std::string> args{"cat", s, "--raw", "--idle", "100"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        Result r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<uint32_t> got = first_words(r.out);
        ASSERT_EQ(got.size(), c.count);
        for (uint32_t i = 0; i < c.count; ++i) ASSERT_EQ(got[i], c.first + i) << "record " << i;
    }
    Result both = run({"cat", stream("last10"), "--last", "2", "--from-oldest"});
    EXPECT_EQ(both.status, 2);
}

// Streams deeper than 4096 nodes from the command line: --nodes and
// --slack create them, an existing stream keeps its depth with a note, and
// info, ls and cat --last follow the header's node count.
TEST_F(Tool, DeepStreamsFromTheCommandLine) {
    const std::string deep = stream("deep"), slack = stream("slack");
    auto records = [](uint32_t first, uint32_t n) {
        std::string in;
        for (uint32_t i = first; i < first + n; ++i) in += std::string(reinterpret_cast<const char*>(&i), 4) + std::string(4, '\0');
        return in;
    };
    Result w = run({"write", deep, "--nodes", "16384", "--record-size", "8"}, records(0, 10000));
    ASSERT_EQ(w.status, 0) << w.err;
    Result j = run({"info", deep, "--json"});
    EXPECT_NE(j.out.find("\"items\": 16384,"), std::string::npos) << j.out;
    EXPECT_NE(j.out.find("\"depth\": {\"records\": 16383, \"seconds_estimate\": 16.383, \"rate_per_s\": 1000.0, "
                         "\"rate_from\": \"parameter block\"}"),
              std::string::npos)
        << j.out;
    EXPECT_NE(j.out.find("\"writer\": {\"state\": \"closed\", \"pid\": "), std::string::npos) << j.out;
    Result t = run({"info", deep});
    EXPECT_NE(t.out.find("depth       16,383 records before a reader is lapped, about "), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("writer      closed (pid "), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("), 1 writer open since the stream's companion was made"), std::string::npos) << t.out;

    // More than 4096 back, and then the end: no --follow.
    Result last = run({"cat", deep, "--raw", "--last", "9000"});
    ASSERT_EQ(last.status, 0) << last.err;
    std::vector<uint32_t> got = first_words(last.out);
    ASSERT_EQ(got.size(), 9000u);
    for (uint32_t i = 0; i < 9000; ++i) ASSERT_EQ(got[i], 1000 + i) << "record " << i;

    Result again = run({"write", deep, "--nodes", "4096", "--record-size", "8"}, records(10000, 1));
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err, "tolvane write: '" + deep + ".#' exists with 16384 nodes, not the 4096 asked\n");

    // Two seconds at 10,000 records per second, rounded up to whole 4096s.
    Result g = run({"generate", slack, "--slack", "2s", "--rate", "10000", "--count", "5", "--quiet"});
    ASSERT_EQ(g.status, 0) << g.err;
    Result l = run({"ls", dir, "--json"});
    EXPECT_NE(l.out.find("\"nodes\": 16384, \"item_size\": 1496,"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("\"nodes\": 20480, \"item_size\": 1496,"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("\"writer\": {\"state\": \"closed\", \"pid\": "), std::string::npos) << l.out;

    struct Refusal {
        std::vector<std::string> args;
        int status;
        const char* says;
    } refusals[] = {
        {{"write", "@", "--nodes", "5000", "--record-size", "8"}, 1,
         "node count 5000: must be a multiple of 4096 from 4096 to 2863104"},
        {{"generate", "@", "--slack", "1h", "--rate", "1e6"}, 1, "from 4096 to 2863104"},
        {{"generate", "@", "--slack", "2x"}, 2, "--slack 2x: not a duration"},
        {{"generate", "@", "--slack", "2s", "--rate", "0"}, 2, "--slack 2s: needs a rate"},
    };
    for (Refusal& c : refusals) {
        const std::string bad = stream("bad");
        for (auto& a : c.args)
            if (a == "@") a = bad;
        SCOPED_TRACE(c.args[2]);
        Result r = run(c.args, c.args[0] == "write" ? records(0, 1) : "");
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        struct stat st;
        EXPECT_NE(stat((bad + ".#").c_str(), &st), 0) << "nothing is created";
    }
}

// cat --until-end ends when the writer has closed the stream and every
// record is read, and with its own status and one line when the writer
// vanished without closing it.
TEST_F(Tool, CatUntilEndStopsAtTheEndOfTheStream) {
    uint32_t rec[4] = {};
    const std::string live = stream("live");
    make_stream(live, 0);
    void* w = kx_OpenWrite(live.c_str(), 0, 1000);
    pid_t cat = start_cat(live, {"--until-end", "--raw"}, dir + "/live.out");
    for (uint32_t i = 0; i < 10; ++i) {
        rec[0] = i;
        ASSERT_NE(kx_Write(w, rec, sizeof rec), KX_WRITE_REJECTED);
    }
    kx_CloseWrite(w);
    ASSERT_EQ(wait_exit(cat), 0) << slurp(dir + "/cat.err");
    std::vector<uint32_t> got = first_words(slurp(dir + "/live.out"));
    ASSERT_EQ(got.size(), 10u);
    for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(got[i], i);

    const std::string gone = stream("gone");
    make_stream(gone, 0);
    pid_t writer = fork();
    if (writer == 0) {
        void* v = kx_OpenWrite(gone.c_str(), 0, 1000);
        for (uint32_t i = 0; i < 3; ++i) kx_Write(v, &i, sizeof i);
        _exit(0);  // without kx_CloseWrite
    }
    ASSERT_EQ(wait_exit(writer), 0);
    Result r = run({"cat", gone, "--from-oldest", "--until-end", "--raw"});
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_EQ(first_words(r.out).size(), 3u);
    EXPECT_EQ(r.err, "tolvane cat: the writer of " + gone + ".# (pid " + std::to_string(writer) +
                         ") ended without closing the stream; every record it wrote was read or counted lost\n");
}

// A reader stopped while the writer goes round the ring loses only what was
// overwritten: it goes back to the oldest record still intact, reports the
// loss as it happens, stops after the records asked for (losses or not), and
// exits with status 3.
TEST_F(Tool, CatReportsLossesAsTheyHappenAndExitsWithItsOwnStatus) {
    const std::string s = stream("lossy");
    make_stream(s, 0);
    pid_t cat = start_cat(s, {"--raw", "--follow", "--count", "100"}, dir + "/cat.out");
    ASSERT_EQ(kill(cat, SIGSTOP), 0);
    siginfo_t info;
    ASSERT_EQ(waitid(P_PID, id_t(cat), &info, WSTOPPED), 0);
    void* w = kx_OpenWrite(s.c_str(), 0, 1000);
    uint32_t rec[25] = {};
    for (uint32_t i = 0; i < 5000; ++i) {
        rec[0] = i;
        ASSERT_NE(kx_Write(w, rec, sizeof rec), KX_WRITE_REJECTED);
    }
    ASSERT_EQ(kill(cat, SIGCONT), 0);
    EXPECT_EQ(wait_exit(cat), 3);
    std::string err = slurp(dir + "/cat.err");
    // The ring holds 4,095 intact records (the node at the head is the next
    // overwritten): 905 to 4999. Records 0 to 904 were overwritten.
    EXPECT_NE(err.find("905 records of " + s + ".# lost before record 0"), std::string::npos) << err;
    EXPECT_NE(err.find("905 records of " + s + ".# were lost in all"), std::string::npos) << err;
    std::vector<uint32_t> got = first_words(slurp(dir + "/cat.out"));
    ASSERT_EQ(got.size(), 100u);
    for (uint32_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], 905 + i) << "record " << i;
    kx_CloseWrite(w);
}

TEST_F(Tool, LsListsStreamsAndRmRemovesThemUnlessInUse) {
    const std::string sub = dir + "/ls";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    make_stream(sub + "/alpha", 7);
    make_stream(sub + "/beta", 0);
    void* r = kx_OpenRead((sub + "/beta").c_str());
    pid_t cat = start_cat(sub + "/beta", {"--follow"}, dir + "/cat.out");
    kill(cat, SIGKILL);
    waitpid(cat, nullptr, 0);

    Result l = run({"ls", sub});
    ASSERT_EQ(l.status, 0) << l.err;
    EXPECT_TRUE(std::regex_search(l.out, std::regex(R"(alpha +4096 +1496 +7 +0 /s +0/8 )"))) << l.out;
    EXPECT_TRUE(std::regex_search(l.out, std::regex(R"(beta +4096 +1496 +0 +0 /s +2/8 1 dead )"))) << l.out;
    Result j = run({"ls", sub, "--json"});
    EXPECT_NE(j.out.find("\"item_size\": 1496, \"records_written\": 7, \"rate_per_s\": 0.0, \"slots_used\": 0, "
                         "\"slots_dead\": 0"),
              std::string::npos)
        << j.out;
    EXPECT_NE(j.out.find("\"slots_used\": 2, \"slots_dead\": 1"), std::string::npos) << j.out;

    Result rm = run({"rm", sub + "/beta"});
    EXPECT_EQ(rm.status, 1);
    EXPECT_NE(rm.err.find("beta.#': in use by process " + std::to_string(getpid())), std::string::npos) << rm.err;
    kx_CloseRead(r);
    rm = run({"rm", sub + "/beta", sub + "/alpha.#"});
    EXPECT_EQ(rm.status, 0) << rm.err;
    EXPECT_EQ(run({"ls", sub}).out, "no stream in " + sub + "\n");
    EXPECT_TRUE(shm_entries_with(escaped(sub + "/beta")).empty()) << shm_entries_with(escaped(sub + "/beta")).front();

    make_stream(sub + "/gamma", 1);
    void* w = kx_OpenWrite((sub + "/gamma").c_str(), 0, 1000);
    EXPECT_EQ(run({"rm", sub + "/gamma"}).status, 1);
    rm = run({"rm", "--force", sub + "/gamma"});
    EXPECT_EQ(rm.status, 0) << rm.err;
    struct stat st;
    EXPECT_NE(stat((sub + "/gamma.#").c_str(), &st), 0);
    kx_CloseWrite(w);
    EXPECT_EQ(run({"rm", sub + "/gamma"}).status, 1) << "already gone";

    // A stream deleted with plain rm leaves its companion and slot events.
    // The descriptor keeps the inode taken: a file another test creates
    // meanwhile could otherwise get it and, opened as a stream, rightly
    // replace the companion as its own.
    make_stream(sub + "/delta", 1);
    kx_CloseRead(kx_OpenRead((sub + "/delta").c_str()));
    const int keep = open((sub + "/delta.#").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(keep, 0);
    ASSERT_EQ(unlink((sub + "/delta.#").c_str()), 0);
    l = run({"ls", sub});
    EXPECT_NE(l.out.find("2 shared-memory objects of streams removed from " + sub), std::string::npos) << l.out;
    rm = run({"rm", "--stale", sub});
    EXPECT_EQ(rm.status, 0) << rm.err;
    EXPECT_NE(rm.out.find("tolvane.cmp."), std::string::npos) << rm.out;
    EXPECT_NE(rm.out.find("delta0 (its stream " + sub + "/delta.# is gone)"), std::string::npos) << rm.out;
    EXPECT_TRUE(shm_entries_with(escaped(sub + "/delta")).empty());
    EXPECT_NE(run({"rm", "--stale", sub}).out.find("no stale shared-memory object"), std::string::npos);
    close(keep);

    // A stream no reader ever opened leaves its companion alone.
    make_stream(sub + "/epsilon", 1);
    const int held = open((sub + "/epsilon.#").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(unlink((sub + "/epsilon.#").c_str()), 0);
    l = run({"ls", sub});
    EXPECT_NE(l.out.find("1 shared-memory object of streams removed from " + sub + " without 'tolvane rm': "
                         "'tolvane rm --stale " + sub + "' removes it\n"),
              std::string::npos)
        << l.out;
    EXPECT_EQ(run({"rm", "--stale", sub}).status, 0);
    close(held);
}

// Flags: a number that is not one, one out of range and one too large for
// any integer each get one line naming the flag and its range.
TEST_F(Tool, NumberFlagsSayWhatIsWrongInWords) {
    const std::string s = stream("flags");
    make_stream(s, 1);
    struct Case {
        std::vector<std::string> args;
        std::string needle;
    };
    const std::vector<Case> cases = {
        {{"generate", s, "--rate", "1e12"}, "--rate 1e12: must be from 0 to 1000000000"},
        {{"generate", s, "--rate", "3e9"}, "--rate 3e9: must be from 0 to 1000000000"},
        {{"generate", s, "--count", "99999999999999999999"}, "--count 99999999999999999999: must be a whole number"},
        {{"generate", s, "--count", "0"}, "--count 0: must be a whole number from 1 to"},
        {{"watch", s, "--interval", "0"}, "--interval 0: must be from 0.05 to 3600"},
        {{"watch", s, "--interval", "abc"}, "--interval abc: not a number"},
        {{"cat", s, "--channels", "abc"}, "--channels abc: not a whole number (it must be from 1 to 340)"},
        {{"cat", s, "--last", "-3"}, "--last -3: not a whole number"},
        {{"write", s, "--record-size", "5"}, "--record-size 5: records move in whole 32-bit words"},
        {{"write", s, "--pad"}, "--pad needs --record-size"},
        {{"write", stream("fresh"), "--item-size", "3"}, "--item-size 3: nodes hold whole 32-bit words"},
        {{"write", stream("fresh"), "--item-size", "1498"}, "give a positive multiple of 4"},
        {{"write", stream("fresh"), "--item-size", "0"}, "--item-size 0: must be a whole number from 1 to"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.needle);
        Result r = run(c.args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find(c.needle), std::string::npos) << r.err;
        EXPECT_LT(r.err.size(), 200u) << r.err;
    }
    EXPECT_NE(access((stream("fresh") + ".#").c_str(), F_OK), 0) << "a refused write created its stream";
    Result v = run({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_TRUE(std::regex_match(v.out, std::regex("tolvane [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << v.out;
}

// One of a thing is said in the singular, in every place that counts.
TEST_F(Tool, OneOfAThingIsSaidInTheSingular) {
    const std::string s = stream("one");
    struct Case {
        std::vector<std::string> args;
        std::string input;
        bool on_stderr;
        std::string needle;
        int status = 0;
    };
    const std::vector<Case> cases = {
        {{"write", s, "-v", "--record-size", "4"}, "abcd", true, "tolvane write: 1 record ("},
        {{"info", s}, "", false, "written     1 record\n"},
        {{"generate", s, "--count", "1", "--rate", "0"}, "", true, "generate: 1 block in "},
        {{"write", s}, std::string("\x01\0\0\0z", 5), false, ""},
        {{"cat", s, "--last", "1", "--count", "1", "--format", "hex"}, "", false, "record 0: 1 byte\n"},
        {{"cat", s, "--last", "1", "--format", "tdata"}, "", false, "record 0: 1 byte, too short"},
        {{"write", s, "--record-size", "5"}, "", true, "so the last 1 byte would be lost", 2},
        {{"write", s}, std::string("\x01\0\0\0", 4), true, "ended inside record 0 (0 of 1 byte)", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.needle);
        Result r = run(c.args, c.input);
        ASSERT_EQ(r.status, c.status) << r.err;
        EXPECT_NE((c.on_stderr ? r.err : r.out).find(c.needle), std::string::npos) << r.out << r.err;
    }
}

// --pad stores each fixed record padded with zeros to whole words.
TEST_F(Tool, WritePadsRecordSizesToWholeWords) {
    const std::string s = stream("pad");
    make_stream(s, 0);
    void* r = kx_OpenRead(s.c_str());
    Result w = run({"write", s, "--record-size", "5", "--pad"}, "abcdeABCDE");
    ASSERT_EQ(w.status, 0) << w.err;
    uint8_t buf[KX_DEFAULT_ITEM_SIZE];
    for (const char* want : {"abcde", "ABCDE"}) {
        std::memset(buf, 0xff, sizeof buf);
        ASSERT_EQ(kx_Read(r, buf), 8u);
        EXPECT_EQ(std::memcmp(buf, want, 5), 0);
        EXPECT_EQ(buf[5] | buf[6] | buf[7], 0);
    }
    kx_CloseRead(r);
}

TEST_F(Tool, DemoRunsToCompletionAndCleansUp) {
    // The producer is due 9,000 blocks, the slow reader takes at most 75 in
    // that time: a producer that gets the CPU at all past its first ring
    // laps it, however busy the machine.
    Result r = run({"demo", "--seconds", "1.5", "--rate", "6000", "--slow-delay-us", "20000"}, "", false, dir);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const char* want : {"producer (generate)", "stats (copies)", "borrow (in place)", "slow (", "summary",
                             "cleanup: 0 slots had to be released"})
        EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(\) +wrote ([0-9,]+) blocks)"))) << r.out;
    auto number = [](std::string s) {
        std::erase(s, ',');
        return std::stoull(s);
    };
    const uint64_t written = number(m[1].str());
    // Each consumer: nothing vanished uncounted. Copies never deliver a
    // record counted lost: received + lost + unread = written exactly. The
    // borrowing one's summary leaves out records lent and reached before
    // they were let go, so it adds up too; the verdict must match.
    const std::regex line(R"((stats|borrow|slow) \([^)]*\) +received ([0-9,]+), lost ([0-9,]+) to lapping, left unread ([0-9,]+))");
    bool allExact = true;
    int consumers = 0;
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), line); it != std::sregex_iterator(); ++it) {
        const std::smatch& c = *it;
        uint64_t got = number(c[2].str()), lost = number(c[3].str()), unread = number(c[4].str());
        SCOPED_TRACE(c[0].str());
        ++consumers;
        EXPECT_EQ(got + lost + unread, written);
        if (c[1] == "slow") {
            EXPECT_GT(lost, 0u) << "the slow consumer is lapped";
        }
        allExact &= got + lost + unread == written;
    }
    EXPECT_EQ(consumers, 3) << r.out;
    EXPECT_EQ(r.out.find("every block is accounted for") != std::string::npos, allExact) << r.out;
    EXPECT_NE(r.out.find("stream file and its shared-memory objects removed"), std::string::npos) << r.out;
    // Nothing left behind: no demo folder, no shared-memory object of its streams.
    bool leftover = false;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) leftover |= std::string(e->d_name).starts_with("tolvane-demo.");
        closedir(d);
    }
    EXPECT_FALSE(leftover);
    // The objects named after the demo's stream carry this folder's unique suffix.
    EXPECT_TRUE(shm_entries_with(dir.substr(dir.size() - 6)).empty());
}

}  // namespace
