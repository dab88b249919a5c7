// Generator -> stream A -> bridge out -> nats-server -> bridge in -> stream B
// -> this test's reader, with every process real and on loopback.
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <sched.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <random>

#include "nkey.h"

#include "harness.h"
#include "lib/units.h"
#include "natsjwt.h"

using namespace bridge_test;

namespace {

class Relay : public ::testing::Test {
protected:
    void SetUp() override {
        if (nats_server().empty()) GTEST_SKIP() << "nats-server is not installed";
        a_ = dir_.stream("A");
        b_ = dir_.stream("B");
        subject_ = "acq.test";
        void* w = kx_OpenWrite(a_.c_str(), 0, 1000);  // the source must exist for bridge out
        ASSERT_NE(w, nullptr) << kx_LastError();
        kx_CloseWrite(w);
        reader_ = std::make_unique<DestReader>(b_);
        ASSERT_TRUE(reader_->ok());
    }

    void TearDown() override {
        if (HasFailure() || std::getenv("BRIDGE_TEST_LOGS")) {
            std::cerr << "---- bridge out log\n" << out_.log() << "---- bridge in log\n" << in_.log();
        }
        out_.stop(SIGTERM);
        in_.stop(SIGTERM);
    }

    std::vector<std::string> bridge_args(const char* dir, const std::string& stream) const {
        return {TOLVANE_TOOL, "bridge", dir, stream, "--subject", subject_, "--server", servers_, "--interval", "0.5"};
    }
    // Runs the tool to its end: its exit status, and its output in out.
    int run_tool(const std::vector<std::string>& args, std::string& out, const std::string& name = "run.log") {
        std::filesystem::remove(dir_.path(name));
        Proc p(args, dir_.path(name));
        int st = p.wait(120);
        out = p.log();
        return st;
    }
    // Publishes one message of another source on the subject.
    void publish_foreign(const std::string& js_stream) {
        natsConnection* nc = nullptr;
        ASSERT_EQ(natsConnection_ConnectTo(&nc, servers_.c_str()), NATS_OK);
        jsCtx* js = nullptr;
        ASSERT_EQ(natsConnection_JetStream(&js, nc, nullptr), NATS_OK);
        tolvane::bridge::Header h;
        h.kind = tolvane::bridge::Kind::Stop;
        h.chain = 0;
        h.run = 12345;
        std::vector<uint8_t> m;
        tolvane::bridge::put_header(m, h);
        jsPubOptions po;
        jsPubOptions_Init(&po);
        po.ExpectStream = js_stream.c_str();
        EXPECT_EQ(js_Publish(nullptr, js, subject_.c_str(), m.data(), int(m.size()), &po, nullptr), NATS_OK);
        jsCtx_Destroy(js);
        natsConnection_Destroy(nc);
    }
    // Waits until bridge out holds its slot (records before that are not its to relay).
    void start_out(std::vector<std::string> extra = {}, double timeout_s = 20,
                   const std::vector<std::string>& env = {}) {
        auto a = bridge_args("out", a_);
        a.insert(a.end(), extra.begin(), extra.end());
        size_t before = count_of(out_.log(), "next sequence");
        out_.start(a, dir_.path("out.log"), env);
        ASSERT_TRUE(reader_->pump_until([&] { return count_of(out_.log(), "next sequence") > before; }, timeout_s));
    }
    // The number of the record after the newest one JetStream holds of the subject.
    uint64_t stored_next_seq() {
        natsConnection* nc = nullptr;
        jsCtx* js = nullptr;
        natsMsg* m = nullptr;
        uint64_t next = 0;
        tolvane::bridge::Decoded d;
        if (natsConnection_ConnectTo(&nc, servers_.c_str()) == NATS_OK &&
            natsConnection_JetStream(&js, nc, nullptr) == NATS_OK &&
            js_GetLastMsg(&m, js, "TOLVANE_acq_test", subject_.c_str(), nullptr, nullptr) == NATS_OK) {
            std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(natsMsg_GetData(m)),
                                           size_t(natsMsg_GetDataLength(m)));
            EXPECT_TRUE(tolvane::bridge::decode(bytes, d));
            next = d.h.next_seq();
        }
        natsMsg_Destroy(m);
        jsCtx_Destroy(js);
        natsConnection_Destroy(nc);
        return next;
    }
    // Lines of bridge out's own (not status lines), oldest first.
    static std::vector<std::string> out_lines(const std::string& log) {
        std::vector<std::string> lines;
        std::istringstream in(log);
        for (std::string line; std::getline(in, line);)
            if (line.rfind("bridge out: ", 0) == 0) lines.push_back(line);
        return lines;
    }
    // The relay stopped with this one line as its last word, said once.
    static void expect_stopped_with(const std::string& log, const std::string& begins, const std::string& ends) {
        const auto lines = out_lines(log);
        ASSERT_FALSE(lines.empty()) << log;
        EXPECT_EQ(lines.back().rfind("bridge out: " + begins, 0), 0u) << log;
        EXPECT_TRUE(lines.back().ends_with(ends)) << log;
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& l) { return l.find(begins) != std::string::npos; }), 1) << log;
    }
    static std::string fmt_lost(uint64_t n, uint64_t before) {
        return tolvane::format_count(n, "record") + " before sequence " + std::to_string(before) +
               (n == 1 ? " was" : " were") + " lost at the source";
    }
    // A number from the newest JSON status line of bridge out (or in); -1 when there is none yet.
    static int64_t status_value(const std::string& log, const std::string& key, const std::string& relay = "out") {
        size_t line = log.rfind("{\"relay\":\"" + relay + "\"");
        size_t p = line == std::string::npos ? line : log.find("\"" + key + "\":", line);
        size_t end = p == std::string::npos ? p : log.find('\n', p);
        if (end == std::string::npos) return -1;
        return std::stoll(log.substr(p + key.size() + 3));
    }
    static size_t count_of(const std::string& s, const std::string& what) {
        size_t n = 0;
        for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
        return n;
    }
    void start_in(std::vector<std::string> extra = {}) {
        auto a = bridge_args("in", b_);
        a.insert(a.end(), extra.begin(), extra.end());
        in_.start(a, dir_.path("in.log"));
    }
    void generate(Proc& p, uint64_t first, uint64_t count, double rate, const std::string& stream = "") {
        p.start({BRIDGE_GEN, stream.empty() ? a_ : stream, std::to_string(first), std::to_string(count),
                 std::to_string(rate)},
                dir_.path("gen.log"));
    }
    // Reads B meanwhile: a burst relayed into B must not lap this test's reader.
    int generate_now(uint64_t first, uint64_t count, double rate, const std::string& stream = "") {
        Proc p;
        generate(p, first, count, rate, stream);
        if (!reader_->pump_until([&] { return p.exited(); }, 60)) return p.stop(SIGKILL);
        return p.status();
    }
    // The account the relay's reader of A publishes, as monitors read it
    // (the relay is A's only reader).
    TKxReaderAccount source_account() {
        TKxReaderAccount acc{};
        void* h = kx_AttachReadOnly(a_.c_str());
        int published = 0;
        for (int slot = 0; h && slot < 8; ++slot) {
            TKxReaderAccount one{};
            if (kx_ReaderAccount(h, slot, &one) == 1) {
                acc = one;
                ++published;
            }
        }
        if (h) kx_CloseWrite(h);
        EXPECT_EQ(published, 1) << "A's readers";
        return acc;
    }
    std::vector<uint8_t> params_of(const std::string& stream) {
        void* h = kx_Attach(stream.c_str());
        const auto* p = static_cast<const uint8_t*>(kx_GetParamPtr(h));
        std::vector<uint8_t> v(p, p + sizeof(TADParams));
        kx_CloseWrite(h);
        return v;
    }

    TempDir dir_;
    std::string a_, b_, subject_, servers_;
    std::unique_ptr<DestReader> reader_;
    Proc out_, in_;
};

class SingleServer : public Relay {
protected:
    void SetUp() override {
        Relay::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        server_ = std::make_unique<Server>(dir_.path("js"));
        server_->start();
        ASSERT_TRUE(server_->wait_ready());
        servers_ = server_->url();
    }
    void TearDown() override {
        Relay::TearDown();
        if (server_) server_->stop();
    }
    std::unique_ptr<Server> server_;
};

// Every record byte for byte and length word for length word (13-byte
// records arrive with length word 13 and their 12 carried bytes), in
// order, and the parameter block, also when it changes mid-stream.
TEST_F(SingleServer, RelaysRecordsAndParameterBlockExactly) {
    start_in({"--status-json"});
    // A second host's relay into its own stream, with its own consumer.
    const std::string c = dir_.stream("C");
    DestReader reader_c(c);
    Proc in_c(bridge_args("in", c), dir_.path("in_c.log"));
    start_out();
    ASSERT_EQ(generate_now(0, 2000, 4000), 0);
    ASSERT_TRUE(reader_->pump_until([&] { return reader_->got_counter(1999); }, 20));
    ASSERT_EQ(generate_now(2000, 1000, 0), 0);  // flat out, with a new parameter block
    ASSERT_TRUE(reader_->pump_until([&] { return reader_->got_counter(2999); }, 20));
    EXPECT_EQ(check_sequence(reader_->seen, 0, 2999), 0u);
    EXPECT_EQ(reader_->seen.size(), 3000u);
    EXPECT_EQ(reader_->relayed_losses(), 0u);
    reader_->pump_until([&] { return params_of(a_) == params_of(b_); }, 5);
    EXPECT_EQ(params_of(a_), params_of(b_));
    EXPECT_NE(std::string(reinterpret_cast<const TADParams*>(params_of(b_).data())->ChBuffer).find("from 2000"),
              std::string::npos);
    ASSERT_TRUE(reader_c.pump_until([&] { return reader_c.got_counter(2999); }, 20));
    EXPECT_EQ(check_sequence(reader_c.seen, 0, 2999), 0u);
    EXPECT_EQ(reader_c.seen.size(), 3000u);
    reader_c.pump_until([&] { return params_of(a_) == params_of(c); }, 5);
    EXPECT_EQ(params_of(a_), params_of(c));

    // A clean stop gives the slot back but keeps the relay's place: the next
    // run takes back what the ring still holds of the 5000 written meanwhile
    // (the newest 4095) and reports exactly the rest lost.
    EXPECT_EQ(out_.stop(SIGTERM), 0);
    void* probe = kx_Attach(a_.c_str());
    EXPECT_EQ(static_cast<const uint8_t*>(kx_HeaderPtr(probe))[KX_HDR_TAIL_MAP], 0) << "slot still claimed";
    kx_CloseWrite(probe);
    ASSERT_EQ(generate_now(3000, 5000, 0), 0);
    start_out();
    EXPECT_NE(out_.log().find(", 4,095 records taken back from the ring"), std::string::npos);
    ASSERT_EQ(generate_now(8000, 500, 0), 0);
    ASSERT_TRUE(reader_->pump_until([&] { return reader_->got_counter(8499); }, 20));
    const uint64_t lost = 5000 - (KX_DEFAULT_ITEMS - 1);
    EXPECT_EQ(check_sequence(reader_->seen, 0, 8499), lost);
    EXPECT_EQ(reader_->seen.size(), 8500u - lost);
    EXPECT_EQ(reader_->relayed_losses(), lost);
    EXPECT_NE(in_.log().find(fmt_lost(lost, 3000 + lost)), std::string::npos) << in_.log();
    EXPECT_EQ(in_.stop(SIGTERM), 0);  // under the sanitizers: nothing leaked either
    // Its status as JSON lines; the last one holds the totals.
    const std::string log = in_.log();
    const std::string final_line = log.substr(log.rfind("{\"relay\":\"in\""));
    EXPECT_NE(final_line.find("\"written\":" + std::to_string(8500 - lost) + ","), std::string::npos) << final_line;
    EXPECT_NE(final_line.find("\"lost\":" + std::to_string(lost) + ","), std::string::npos) << final_line;
    EXPECT_NE(final_line.find("\"final\":true}"), std::string::npos) << final_line;
}

// SIGKILL of each bridge mid-flow and a restart of the server: B still
// gets every record once and in order, and no loss is reported. Each phase
// writes fewer records than the ring holds, so however slowly a relay comes
// back it cannot be lapped; each fault strikes once B has seen records of
// its phase, and the phase ends when B has them all.
TEST_F(SingleServer, SurvivesKilledBridgesAndServerRestart) {
    start_in();
    start_out();
    const uint64_t per_phase = 1000;
    const std::vector<std::function<void()>> faults = {
        [&] {
            out_.stop(SIGKILL);
            start_out();
        },
        [&] {
            in_.stop(SIGKILL);
            start_in();
        },
        [&] {
            server_->stop(SIGTERM);
            server_->start();
            ASSERT_TRUE(server_->wait_ready());
            out_.stop(SIGKILL);  // once more while the relay catches up
            start_out();
        },
    };
    for (size_t phase = 0; phase < faults.size(); ++phase) {
        SCOPED_TRACE("phase " + std::to_string(phase));
        const uint64_t first = phase * per_phase;
        Proc gen;
        generate(gen, first, per_phase, 2500);
        ASSERT_TRUE(reader_->pump_until([&] { return reader_->got_counter(first + 300); }, 60));
        faults[phase]();
        ASSERT_EQ(gen.wait(60), 0);
        ASSERT_TRUE(reader_->pump_until([&] { return reader_->got_counter(first + per_phase - 1); }, 60));
    }
    const uint64_t total = faults.size() * per_phase;
    reader_->pump_for(0.3);  // a duplicate would arrive right behind the last record
    EXPECT_EQ(check_sequence(reader_->seen, 0, total - 1), 0u);
    EXPECT_EQ(reader_->seen.size(), total);
    EXPECT_EQ(reader_->relayed_losses(), 0u);
}

// bridge in killed once B holds everything delivered: its consumer stands
// where B does, and the next run goes on with it as it stood instead of
// making it anew (seconds, for a replicated one while leaders change).
TEST_F(SingleServer, KeepsTheConsumerThatStandsWhereBDoes) {
    start_in({"--no-direct-gets"});
    start_out();
    ASSERT_EQ(generate_now(0, 500, 5000), 0);
    ASSERT_TRUE(reader_->pump_until([&] { return reader_->got_counter(499); }, 20));
    // Killed once its resume point is saved after the last message.
    ASSERT_TRUE(reader_->pump_until([&] {
        auto a = tolvane::bridge::load_anchor(reader_->user_area(), 0);
        return a && a->next_seq == 500;
    }, 20));
    in_.stop(SIGKILL);
    std::filesystem::remove(dir_.path("in.log"));
    start_in({"--no-direct-gets", "--status-json"});
    ASSERT_EQ(generate_now(500, 500, 5000), 0);
    ASSERT_TRUE(reader_->pump_until([&] { return reader_->got_counter(999); }, 20));
    in_.stop(SIGTERM);
    EXPECT_EQ(count_of(in_.log(), "(the consumer as it stood)"), 1u) << in_.log();
    EXPECT_EQ(status_value(in_.log(), "consumers_kept", "in"), 1) << in_.log();
    reader_->pump_for(0.2);  // a duplicate would arrive right behind the last record
    EXPECT_EQ(check_sequence(reader_->seen, 0, 999), 0u);
    EXPECT_EQ(reader_->seen.size(), 1000u);
}

// Messages the durable consumer delivered that never reached bridge in (a
// pull lost with a killed relay, or with a stream leader) are taken from
// the stream by sequence and acknowledged; the consumer is kept, not made
// anew, and holds nothing back. Here this test's own pulls take them.
TEST_F(SingleServer, TakesWhatTheConsumerDeliveredElsewhereBySequence) {
    const std::vector<std::string> args{"--no-direct-gets", "--durable", "relayc", "--fetch", "4", "--fetch-max", "4",
                                        "--status-json"};
    natsConnection* nc = nullptr;
    ASSERT_EQ(natsConnection_ConnectTo(&nc, servers_.c_str()), NATS_OK);
    jsCtx* js = nullptr;
    ASSERT_EQ(natsConnection_JetStream(&js, nc, nullptr), NATS_OK);
    // Pulls one message at a time and never acknowledges it, until count are taken or none is left.
    auto take = [&](uint64_t count) {
        uint64_t n = 0;
        for (; n < count; ++n) {
            natsMsg* m = nullptr;
            if (natsConnection_RequestString(&m, nc, "$JS.API.CONSUMER.MSG.NEXT.TOLVANE_acq_test.relayc",
                                             R"({"batch":1,"no_wait":true})", 5000) != NATS_OK)
                break;
            const bool got = natsMsg_GetDataLength(m) > 0;
            natsMsg_Destroy(m);
            if (!got) break;  // a status: no message left
        }
        return n;
    };
    auto consumer = [&] {
        jsConsumerInfo* ci = nullptr;
        EXPECT_EQ(js_GetConsumerInfo(&ci, js, "TOLVANE_acq_test", "relayc", nullptr, nullptr), NATS_OK);
        return std::unique_ptr<jsConsumerInfo, void (*)(jsConsumerInfo*)>(ci, jsConsumerInfo_Destroy);
    };
    start_in(args);
    start_out({"--max-batch", "8"});  // 300 records make 38 messages or more
    ASSERT_EQ(generate_now(0, 300, 3000), 0);
    ASSERT_TRUE(reader_->pump_until([&] { return reader_->got_counter(299); }, 30));
    ASSERT_TRUE(reader_->pump_until([&] {
        auto a = tolvane::bridge::load_anchor(reader_->user_area(), 0);
        return a && a->next_seq == 300;
    }, 20));

    // The relay killed; everything written meanwhile delivered to another
    // puller: the next run takes it all by sequence.
    in_.stop(SIGKILL);
    ASSERT_EQ(generate_now(300, 300, 3000), 0);
    ASSERT_TRUE(reader_->pump_until([&] { return stored_next_seq() == 600; }, 30));
    const uint64_t taken = take(~0ull);
    ASSERT_GT(taken, 0u);
    ASSERT_EQ(consumer()->NumPending, 0u);
    std::filesystem::remove(dir_.path("in.log"));
    start_in(args);
    ASSERT_TRUE(reader_->pump_until([&] { return reader_->got_counter(599); }, 30));
    ASSERT_TRUE(reader_->pump_until([&] { return status_value(in_.log(), "taken_by_sequence", "in") >= int64_t(taken); },
                                    30)) << in_.log();
    // Acknowledged although none came by the consumer: nothing waits to be delivered again.
    ASSERT_TRUE(reader_->pump_until([&] {
        auto c = consumer();
        return c && c->NumAckPending == 0 && c->AckFloor.Stream == c->Delivered.Stream;
    }, 30));

    // The relay stopped (SIGSTOP) while other pulls take some of what its
    // own pull (at most 4 messages) did not: it meets the gap while running.
    in_.pause();
    ASSERT_EQ(generate_now(600, 300, 1000), 0);
    ASSERT_TRUE(reader_->pump_until([&] { return stored_next_seq() == 900; }, 30));
    ASSERT_EQ(take(3), 3u);
    in_.signal(SIGCONT);
    ASSERT_TRUE(reader_->pump_until([&] { return reader_->got_counter(899); }, 30));
    in_.stop(SIGTERM);
    reader_->drain();
    const std::string log = in_.log();
    EXPECT_EQ(count_of(log, "took JetStream messages"), 1u) << log;
    EXPECT_EQ(count_of(log, "fetching again"), 0u) << log;
    EXPECT_EQ(count_of(log, "re-creating"), 0u) << log;
    EXPECT_EQ(status_value(log, "consumers_kept", "in"), 1) << log;
    EXPECT_GE(status_value(log, "taken_by_sequence", "in"), int64_t(taken + 3)) << log;
    EXPECT_EQ(check_sequence(reader_->seen, 0, 899), 0u);
    EXPECT_EQ(reader_->seen.size(), 900u);
    EXPECT_EQ(reader_->relayed_losses(), 0u);
    jsCtx_Destroy(js);
    natsConnection_Destroy(nc);
}

// Twenty kill -9 and restarts of the server while records flow: both relays
// live through every one (in the sanitizer build the first memory fault
// would abort them) and B gets every record once, in order.
TEST_F(SingleServer, LivesThroughTwentyServerKills) {
    start_in();
    start_out();
    const uint64_t per_cycle = 1000;  // well inside the ring: an outage cannot lap the relay
    for (uint64_t cycle = 0; cycle < 20; ++cycle) {
        const uint64_t first = cycle * per_cycle;
        Proc gen;
        generate(gen, first, per_cycle, 4000);
        // Killed once records of this cycle flow through both relays.
        ASSERT_TRUE(reader_->pump_until([&] { return reader_->got_counter(first + 100); }, 60)) << "cycle " << cycle;
        server_->stop(SIGKILL);
        server_->start();
        ASSERT_TRUE(server_->wait_ready());
        ASSERT_TRUE(reader_->pump_until([&] { return gen.exited(); }, 60));
        ASSERT_TRUE(reader_->pump_until([&] { return reader_->got_counter(first + per_cycle - 1); }, 60))
            << "cycle " << cycle;
        ASSERT_FALSE(in_.exited()) << "bridge in ended (status " << in_.status() << ")";
        ASSERT_FALSE(out_.exited()) << "bridge out ended (status " << out_.status() << ")";
    }
    const uint64_t total = 20 * per_cycle;
    EXPECT_EQ(check_sequence(reader_->seen, 0, total - 1), 0u);
    EXPECT_EQ(reader_->seen.size(), total);
    EXPECT_EQ(reader_->relayed_losses(), 0u);
    // Stopped once bridge out reports itself connected with nothing spooled: its clean stop then has only
    // the stop marker to store, whatever the last server kill left it resynchronising.
    EXPECT_TRUE(reader_->pump_until([&] {
        const std::string log = out_.log();
        const size_t last = log.rfind("bridge out ");
        return last != std::string::npos && log.find("spooled 0 rec\n", last) != std::string::npos;
    }, 60)) << out_.log();
    EXPECT_EQ(in_.stop(SIGTERM), 0);
    EXPECT_EQ(out_.stop(SIGTERM), 0);
    EXPECT_EQ(in_.log().find("Sanitizer"), std::string::npos);
}

// bridge in killed between writing part of a message into B and saving its
// resume point: restarted, it writes only the rest of that message.
TEST_F(SingleServer, ResumesInsideAMessageInterruptedByACrash) {
    natsConnection* nc = nullptr;
    ASSERT_EQ(natsConnection_ConnectTo(&nc, servers_.c_str()), NATS_OK);
    jsCtx* js = nullptr;
    ASSERT_EQ(natsConnection_JetStream(&js, nc, nullptr), NATS_OK);
    const std::string js_stream = "TOLVANE_acq_test";
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    const char* subjects[] = {subject_.c_str()};
    cfg.Name = js_stream.c_str();
    cfg.Subjects = subjects;
    cfg.SubjectsLen = 1;
    ASSERT_EQ(js_AddStream(nullptr, js, &cfg, nullptr, nullptr), NATS_OK);
    // JetStream messages 1-5 were applied before the crash; message 6 holds records 100-109.
    using namespace tolvane::bridge;
    for (uint64_t chain = 0; chain < 5; ++chain) {
        Header h;
        h.kind = Kind::Params;
        h.chain = chain;
        h.first_seq = 100;
        std::vector<uint8_t> m;
        put_header(m, h);
        m.resize(m.size() + kParamsSize);
        ASSERT_EQ(js_Publish(nullptr, js, subject_.c_str(), m.data(), int(m.size()), nullptr, nullptr), NATS_OK);
    }
    std::vector<uint8_t> cells(10 * KX_DEFAULT_ITEM_SIZE);
    std::vector<uint32_t> lens(10);
    for (uint64_t i = 0; i < 10; ++i) {
        lens[i] = length_of(100 + i, 0);
        fill(cells.data() + i * KX_DEFAULT_ITEM_SIZE, 100 + i, 1, lens[i]);
    }
    Header h;
    h.chain = 5;
    h.first_seq = 100;
    h.count = 10;
    h.item_size = KX_DEFAULT_ITEM_SIZE;
    std::vector<uint8_t> m;
    encode_records(m, h, lens.data(), cells.data(), KX_DEFAULT_ITEM_SIZE);
    ASSERT_EQ(js_Publish(nullptr, js, subject_.c_str(), m.data(), int(m.size()), nullptr, nullptr), NATS_OK);
    jsCtx_Destroy(js);
    natsConnection_Destroy(nc);

    // What the killed bridge in left in B: its resume point after message 5,
    // then the first three records of message 6.
    void* w = kx_OpenWrite(b_.c_str(), 0, 1000);
    ASSERT_NE(w, nullptr);
    Anchor a{kAnchorMagic, name_hash(js_stream), 0, 100, 5, 0, kx_WritePos(w), 0};
    save_anchor(static_cast<uint8_t*>(kx_GetParamPtr(w)), a);
    for (int i = 0; i < 3; ++i) kx_Write(w, cells.data() + i * KX_DEFAULT_ITEM_SIZE, int32_t(lens[i]));
    kx_CloseWrite(w);

    start_in();
    ASSERT_TRUE(reader_->pump_until([&] { return reader_->got_counter(109); }, 20));
    reader_->pump_for(0.3);
    EXPECT_EQ(check_sequence(reader_->seen, 100, 109), 0u);
    EXPECT_EQ(reader_->seen.size(), 10u);
    EXPECT_NE(in_.log().find("3 records of the interrupted message were written already"), std::string::npos);
}

// A relay message missing from the middle of JetStream's stream: bridge in
// takes it for one its consumer skipped and fetches again once, then counts
// its records lost and goes on.
// A relay message removed from JetStream before bridge in read it is counted
// once, whether the consumer meets the gap or a direct get does.
TEST_F(SingleServer, CountsARelayMessageGoneFromJetStreamOnce) {
    struct Case {
        bool allow_direct;
        uint64_t messages, removed;  // relay messages of 10 records after the first; the one removed
    };
    for (const Case c : {Case{false, 3, 2}, Case{true, 300, 200}}) {
        SCOPED_TRACE(c.allow_direct ? "direct gets" : "consumer only");
        natsConnection* nc = nullptr;
        ASSERT_EQ(natsConnection_ConnectTo(&nc, servers_.c_str()), NATS_OK);
        jsCtx* js = nullptr;
        ASSERT_EQ(natsConnection_JetStream(&js, nc, nullptr), NATS_OK);
        js_DeleteStream(js, "TOLVANE_acq_test", nullptr, nullptr);
        jsStreamConfig cfg;
        jsStreamConfig_Init(&cfg);
        const char* subjects[] = {subject_.c_str()};
        cfg.Name = "TOLVANE_acq_test";
        cfg.Subjects = subjects;
        cfg.SubjectsLen = 1;
        cfg.AllowDirect = c.allow_direct;
        ASSERT_EQ(js_AddStream(nullptr, js, &cfg, nullptr, nullptr), NATS_OK);
        using namespace tolvane::bridge;
        std::vector<uint8_t> cells(10 * KX_DEFAULT_ITEM_SIZE);
        std::vector<uint32_t> lens(10);
        for (uint64_t chain = 0; chain <= c.messages; ++chain) {  // records 10 * (chain - 1) onwards
            Header h;
            h.chain = chain;
            h.item_size = KX_DEFAULT_ITEM_SIZE;
            std::vector<uint8_t> m;
            if (chain == 0) {
                h.kind = Kind::Params;
                put_header(m, h);
                m.resize(m.size() + kParamsSize);
            } else {
                h.first_seq = 10 * (chain - 1);
                h.count = 10;
                for (uint64_t i = 0; i < 10; ++i) {
                    lens[i] = length_of(h.first_seq + i, 0);
                    fill(cells.data() + i * KX_DEFAULT_ITEM_SIZE, h.first_seq + i, 1, lens[i]);
                }
                encode_records(m, h, lens.data(), cells.data(), KX_DEFAULT_ITEM_SIZE);
            }
            ASSERT_EQ(js_Publish(nullptr, js, subject_.c_str(), m.data(), int(m.size()), nullptr, nullptr), NATS_OK);
        }
        ASSERT_EQ(js_DeleteMsg(js, "TOLVANE_acq_test", c.removed + 1, nullptr, nullptr), NATS_OK);
        jsCtx_Destroy(js);
        natsConnection_Destroy(nc);

        const uint64_t last = 10 * c.messages - 1;
        start_in({"--status-json", "--direct-above", "0"});
        ASSERT_TRUE(reader_->pump_until([&] { return reader_->got_counter(last); }, 60));
        in_.stop(SIGTERM);
        reader_->drain();
        EXPECT_EQ(check_sequence(reader_->seen, 0, last), 10u);
        EXPECT_EQ(reader_->relayed_losses(), 10u);
        if (!c.allow_direct) {  // refetched once in case a leader change hid it (one message: said so)
            EXPECT_EQ(count_of(in_.log(), "the consumer skipped relay message " + std::to_string(c.removed) +
                                              "; took JetStream message " + std::to_string(c.removed + 1) +
                                              " by sequence\n"),
                      1u) << in_.log();
        }
        // Its ten records: a span.
        const uint64_t first = 10 * (c.removed - 1);
        EXPECT_EQ(count_of(in_.log(), "bridge in: sequences " + std::to_string(first) + " to " +
                                          std::to_string(first + 9) + " never arrived"),
                  1u) << in_.log();
        EXPECT_EQ(status_value(in_.log(), "direct_gets", "in") > 0, c.allow_direct) << in_.log();
        if (HasFailure()) return;
        // The next case starts afresh: another B, its own reader.
        b_ = dir_.stream("B2");
        reader_ = std::make_unique<DestReader>(b_);
        ASSERT_TRUE(reader_->ok());
    }
}

// Read by direct gets past the consumer (here always, not only while the
// stream is written fast), a backlog and what follows it arrive each record
// once, in order.
TEST_F(SingleServer, DrainsABacklogByDirectGetsExactly) {
    start_out({"--max-batch", "1", "--status-json"});
    ASSERT_EQ(generate_now(0, 1500, 3000), 0);
    ASSERT_TRUE(reader_->pump_until([&] { return status_value(out_.log(), "relayed") == 1500; }, 60)) << out_.log();
    start_in({"--status-json", "--direct-above", "0"});
    ASSERT_TRUE(reader_->pump_until([&] { return reader_->got_counter(1499); }, 60));
    ASSERT_EQ(generate_now(1500, 500, 2000), 0);
    ASSERT_TRUE(reader_->pump_until([&] { return reader_->got_counter(1999); }, 60));
    in_.stop(SIGTERM);
    reader_->drain();
    EXPECT_GT(status_value(in_.log(), "direct_gets", "in"), 0) << in_.log();
    EXPECT_EQ(check_sequence(reader_->seen, 0, 1999), 0u);
    EXPECT_EQ(reader_->seen.size(), 2000u);
    EXPECT_EQ(reader_->relayed_losses(), 0u);
}

// Records A's producer overwrote before bridge out could read them arrive
// as loss markers carrying exactly the gap in A's own numbering: with the
// relay stopped while lapped, killed while 6000 records were written (the
// next run takes back what the ring still holds), and running while a
// flat-out producer laps it over and over.
TEST_F(SingleServer, ReportsRecordsLostAtTheSourceExactly) {
    const uint64_t items = KX_DEFAULT_ITEMS;
    start_in({"--fetch", "8"});  // bursts into B this test's reader keeps up with
    start_out();
    ASSERT_EQ(generate_now(0, 500, 5000), 0);
    ASSERT_TRUE(reader_->pump_until([&] { return reader_->got_counter(499); }, 20));

    // Stopped with its tail at record 500's node, which the writer passed
    // on its way round: of the 6000 written meanwhile the ring still holds
    // the newest 4095 (records 2405 to 6499). The relay backs over them, so
    // exactly the 1905 overwritten are lost.
    const uint64_t overwritten = 6000 - (items - 1);
    ASSERT_TRUE(out_.pause());
    ASSERT_EQ(generate_now(500, 6000, 0), 0);
    out_.signal(SIGCONT);
    // Nothing more is written until the relay has backed over the ring:
    // a record written before that would push the oldest intact one out.
    ASSERT_TRUE(reader_->pump_until([&] { return reader_->got_counter(6499); }, 20));
    ASSERT_EQ(generate_now(6500, 500, 5000), 0);
    ASSERT_TRUE(reader_->pump_until([&] { return reader_->got_counter(6999); }, 20));
    uint64_t gaps = check_sequence(reader_->seen, 0, 6999);
    EXPECT_EQ(gaps, overwritten);
    ASSERT_GT(reader_->seen.size(), 500u);
    EXPECT_EQ(reader_->seen[500].counter, 500 + overwritten) << "the first record after the gap";
    EXPECT_EQ(reader_->relayed_losses(), gaps);
    // A's account of the relay agrees: the records it backed over are
    // received, not lost (it read nothing twice: 7000 written in all).
    const TKxReaderAccount acc = source_account();
    EXPECT_EQ(acc.Lost, overwritten);
    EXPECT_EQ(acc.Received + acc.Lost, 7000u);

    // Killed: of the 6000 written meanwhile the ring still holds the newest 4095.
    out_.stop(SIGKILL);
    ASSERT_EQ(generate_now(7000, 6000, 0), 0);
    start_out();
    EXPECT_NE(out_.log().find(", 4,095 records taken back from the ring"), std::string::npos);
    ASSERT_EQ(generate_now(13000, 500, 5000), 0);
    ASSERT_TRUE(reader_->pump_until([&] { return reader_->got_counter(13499); }, 20));
    gaps = check_sequence(reader_->seen, 0, 13499);
    EXPECT_EQ(gaps, 2 * overwritten);
    EXPECT_EQ(reader_->relayed_losses(), gaps);

    // Lapped while reading: records possibly torn while copied are dropped and
    // counted, so whatever the timing all that arrives is intact (checked by
    // check_sequence) and the losses relayed are the gaps.
    ASSERT_EQ(generate_now(13500, 40000, 0), 0);
    ASSERT_TRUE(reader_->pump_until([&] { return reader_->got_counter(53499); }, 30));
    gaps = check_sequence(reader_->seen, 0, 53499);
    EXPECT_EQ(reader_->relayed_losses(), gaps);
    EXPECT_EQ(reader_->seen.size() + gaps, 53500u);
    EXPECT_EQ(reader_->lost(), 0u) << "this test's reader of B was lapped: the gaps are not the relay's";
}

// A 65,536-node ring at both ends: a full ring's worth arrives whole, and a
// relay stopped while 100,000 records are written takes back the newest
// 65,535 still in the ring and relays exactly the rest as lost.
TEST_F(SingleServer, RelaysADeepRingAndCountsItsLapExactly) {
    constexpr uint64_t nodes = 16 * KX_DEFAULT_ITEMS, fixed = 64;
    a_ = dir_.stream("deepA");
    b_ = dir_.stream("deepB");
    for (const std::string& s : {a_, b_}) {
        void* w = kx_OpenWriteNodes(s.c_str(), 0, 1000, uint32_t(nodes));
        ASSERT_NE(w, nullptr) << kx_LastError();
        kx_CloseWrite(w);
    }
    reader_ = std::make_unique<DestReader>(b_);
    ASSERT_TRUE(reader_->ok());
    // Flat out, in small records, while this test's reader drains B.
    auto write = [&](uint64_t first, uint64_t count) {
        Proc p;
        p.start({BRIDGE_GEN, a_, std::to_string(first), std::to_string(count), "0", std::to_string(fixed)},
                dir_.path("gen.log"));
        return reader_->pump_until([&] { return p.exited(); }, 120) ? p.status() : p.stop(SIGKILL);
    };
    start_in({"--fetch", "8"});
    start_out();
    ASSERT_EQ(write(0, nodes - 1), 0);  // as much as the ring holds: nothing can be lost
    ASSERT_TRUE(reader_->pump_until([&] { return reader_->got_counter(nodes - 2); }, 120));
    EXPECT_EQ(check_sequence(reader_->seen, 0, nodes - 2, fixed), 0u);
    EXPECT_EQ(reader_->seen.size(), nodes - 1);

    ASSERT_TRUE(out_.pause());
    ASSERT_EQ(write(nodes - 1, 100000), 0);
    out_.signal(SIGCONT);
    const uint64_t last = nodes - 2 + 100000, lost = 100000 - (nodes - 1);
    ASSERT_TRUE(reader_->pump_until([&] { return reader_->got_counter(last); }, 120));
    EXPECT_EQ(check_sequence(reader_->seen, 0, last, fixed), lost);
    EXPECT_EQ(reader_->seen.size() + lost, last + 1);
    EXPECT_EQ(reader_->relayed_losses(), lost);
    EXPECT_EQ(reader_->lost(), 0u) << "this test's reader of B was lapped: the gaps are not the relay's";
}

// A relay restarted while the server is down reads the ring before it can
// connect: more than a lap written meanwhile is held, and all of it arrives
// once the server is back.
TEST_F(SingleServer, RestartedWhileTheServerIsDownHoldsTheRing) {
    start_in();
    start_out();
    ASSERT_EQ(generate_now(0, 300, 5000), 0);
    ASSERT_TRUE(reader_->pump_until([&] { return reader_->got_counter(299); }, 20));
    ASSERT_EQ(out_.stop(SIGTERM), 0);
    server_->stop(SIGTERM);
    out_.start(bridge_args("out", a_), dir_.path("out.log"));
    void* probe = kx_Attach(a_.c_str());
    auto claimed = [&] { return static_cast<const uint8_t*>(kx_HeaderPtr(probe))[KX_HDR_TAIL_MAP] != 0; };
    const bool got_slot = reader_->pump_until(claimed, 20);
    kx_CloseWrite(probe);
    ASSERT_TRUE(got_slot) << "the restarted relay claims its slot while it cannot connect";
    ASSERT_EQ(generate_now(300, 2 * KX_DEFAULT_ITEMS, 4000), 0);
    server_->start();
    ASSERT_TRUE(server_->wait_ready());
    const uint64_t total = 300 + 2 * KX_DEFAULT_ITEMS;
    ASSERT_TRUE(reader_->pump_until([&] { return reader_->got_counter(total - 1); }, 60));
    EXPECT_EQ(check_sequence(reader_->seen, 0, total - 1), 0u);
    EXPECT_EQ(reader_->seen.size(), total);
    EXPECT_EQ(reader_->relayed_losses(), 0u);
}

// With --spool-dir the spool is also in files, and beyond --spool-memory
// only there until sent: a relay killed while the server is down holds
// more than the ring (and its memory) does, and the next run relays it
// from the files first, then the rest from the ring, each record once.
TEST_F(SingleServer, SpoolFilesKeepWhatAKilledRelayRead) {
    const std::string spool = dir_.path("spool");
    start_in();
    start_out({"--spool-dir", spool, "--spool-memory", "256K", "--status-json"});
    ASSERT_EQ(generate_now(0, 300, 5000), 0);
    ASSERT_TRUE(reader_->pump_until([&] { return reader_->got_counter(299); }, 20));
    server_->stop(SIGTERM);
    const uint64_t total = 300 + 3 * KX_DEFAULT_ITEMS;
    ASSERT_EQ(generate_now(300, 3 * KX_DEFAULT_ITEMS, 4000), 0);
    // Killed once its status shows every record read: relayed, or spooled.
    ASSERT_TRUE(reader_->pump_until([&] {
        const std::string log = out_.log();
        return status_value(log, "relayed") + status_value(log, "spooled_records") == int64_t(total);
    }, 30)) << out_.log();
    out_.stop(SIGKILL);
    server_->start();
    ASSERT_TRUE(server_->wait_ready());
    ASSERT_EQ(generate_now(total, 200, 5000), 0);
    start_out({"--spool-dir", spool, "--spool-memory", "256K"});
    EXPECT_NE(out_.log().find("relayed from the spool files"), std::string::npos) << out_.log();
    ASSERT_TRUE(reader_->pump_until([&] { return reader_->got_counter(total + 199); }, 60));
    reader_->pump_for(0.2);
    EXPECT_EQ(check_sequence(reader_->seen, 0, total + 199), 0u);
    EXPECT_EQ(reader_->seen.size(), total + 200);
    EXPECT_EQ(reader_->relayed_losses(), 0u);
    // A clean stop with everything stored leaves no spool file.
    EXPECT_EQ(out_.stop(SIGTERM), 0);
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(spool)) files += e.path().extension() == ".spool";
    EXPECT_EQ(files, 0u);
}

// The next run frees the slot a killed relay left claimed, but only while
// it is still that relay's: a reader that claimed it since keeps it.
TEST_F(SingleServer, ARestartFreesTheKilledRunsSlotOnlyWhileItIsStillItsOwn) {
    start_in();
    void* a = kx_Attach(a_.c_str());
    ASSERT_NE(a, nullptr);
    uint64_t next = 0;
    for (bool taken : {false, true}) {
        SCOPED_TRACE(taken ? "claimed by another reader meanwhile" : "left as the killed run left it");
        start_out();
        int slot = -1;
        for (int i = 0; i < 8; ++i) {
            int64_t pid = 0;
            if (kx_SlotOwner(a, i, &pid) == KX_OWNER_ALIVE && pid == out_.pid()) slot = i;
        }
        ASSERT_GE(slot, 0);
        ASSERT_EQ(generate_now(next, 100, 3000), 0);
        next += 100;
        ASSERT_TRUE(reader_->pump_until([&] { return reader_->got_counter(next - 1); }, 30));
        out_.stop(SIGKILL);
        ASSERT_EQ(kx_SlotOwner(a, slot, nullptr), KX_OWNER_DEAD);
        void* other = nullptr;
        if (taken) {
            ASSERT_EQ(kx_ReleaseSlot(a, slot), 1);
            other = kx_OpenRead(a_.c_str());  // the lowest free slot: the one just freed
            ASSERT_EQ(kx_TailIs(other), slot);
        }
        const size_t released = count_of(out_.log(), "released slot " + std::to_string(slot) + " ");
        start_out();
        int64_t pid = 0;
        if (taken) {
            EXPECT_EQ(kx_SlotOwner(a, slot, &pid), KX_OWNER_ALIVE);
            EXPECT_EQ(pid, ::getpid());
            EXPECT_EQ(count_of(out_.log(), "released slot " + std::to_string(slot) + " "), released) << out_.log();
            kx_CloseRead(other);
        } else {
            EXPECT_EQ(kx_SlotOwner(a, slot, &pid), KX_OWNER_FREE);
            EXPECT_EQ(count_of(out_.log(), "released slot " + std::to_string(slot) + " "), released + 1) << out_.log();
        }
        out_.stop(SIGTERM);
    }
    kx_CloseWrite(a);
    EXPECT_EQ(check_sequence(reader_->seen, 0, next - 1), 0u);
}

// A spool filled while the server is down stops the relay reading, and the
// ring laps it. When JetStream is back the relay resumes from the oldest
// record still in the ring: B holds everything up to where the spool was
// full, then exactly the newest 4095 records written while it waited.
TEST_F(SingleServer, ResumesFromTheOldestIntactRecordAfterAFullSpool) {
    const uint64_t items = KX_DEFAULT_ITEMS;
    start_in();
    start_out({"--spool-bytes", "256K", "--status-json"});
    ASSERT_EQ(generate_now(0, 300, 5000), 0);
    ASSERT_TRUE(reader_->pump_until([&] { return reader_->got_counter(299); }, 20));
    server_->stop(SIGTERM);
    // About 650 kB, less than a lap: the relay reads until its spool is full.
    ASSERT_EQ(generate_now(300, 1000, 4000), 0);
    std::string log;
    ASSERT_TRUE(reader_->pump_until([&] {
        log = out_.log();
        return status_value(log, "spooled_bytes") >= 256 * 1024;
    }, 30)) << out_.log();
    const uint64_t full_at = status_value(log, "relayed") + status_value(log, "spooled_records");
    ASSERT_LT(full_at, 1300u);
    // Two laps more while it waits.
    const uint64_t written = 1300 + 2 * items;
    ASSERT_EQ(generate_now(1300, 2 * items, 0), 0);
    server_->start();
    ASSERT_TRUE(server_->wait_ready());
    ASSERT_TRUE(reader_->pump_until([&] { return reader_->got_counter(written - 1); }, 60));
    const uint64_t oldest_intact = written - (items - 1);
    const uint64_t gaps = check_sequence(reader_->seen, 0, written - 1);
    EXPECT_EQ(gaps, oldest_intact - full_at);
    EXPECT_EQ(reader_->relayed_losses(), gaps);
    ASSERT_GT(reader_->seen.size(), full_at);
    EXPECT_EQ(reader_->seen[full_at - 1].counter, full_at - 1);
    EXPECT_EQ(reader_->seen[full_at].counter, oldest_intact) << "the first record after the gap";
}

// One source per subject: a second bridge out, on the same stream or on
// another, is refused while the first holds the subject (and that one's
// slot is left alone); a message of another publisher stops the relay with
// an error instead of being taken for its own.
TEST_F(SingleServer, OneSourcePerSubject) {
    start_in();
    start_out();
    ASSERT_EQ(generate_now(0, 500, 5000), 0);
    ASSERT_TRUE(reader_->pump_until([&] { return reader_->got_counter(499); }, 20));
    const std::string c = dir_.stream("C");
    void* w = kx_OpenWrite(c.c_str(), 0, 1000);
    ASSERT_NE(w, nullptr);
    kx_CloseWrite(w);
    for (const std::string& src : {a_, c}) {
        std::string log;
        EXPECT_EQ(run_tool(bridge_args("out", src), log), 1) << log;
        EXPECT_NE(log.find("bridge out: acq.test is relayed already, by "), std::string::npos) << log;
    }
    ASSERT_EQ(generate_now(500, 500, 5000), 0);
    ASSERT_TRUE(reader_->pump_until([&] { return reader_->got_counter(999); }, 20));
    EXPECT_EQ(check_sequence(reader_->seen, 0, 999), 0u);

    publish_foreign("TOLVANE_acq_test");
    Proc gen;
    generate(gen, 1000, 1000000, 2000);  // until the relay notices
    ASSERT_TRUE(reader_->pump_until([&] { return out_.exited(); }, 60));
    gen.stop(SIGKILL);
    EXPECT_EQ(out_.status(), 1);
    EXPECT_NE(out_.log().find("bridge out: another source publishes on acq.test: "),
              std::string::npos) << out_.log();
}

// A relay stopped (not dead) past its lease is taken over. By a relay of
// the same stream, named another way: the records the ring lost meanwhile
// are counted exactly, the rest taken back. By a relay of another stream:
// B says the source changed and its count of losses becomes unknown, as
// the first source's records after the takeover are neither relayed nor
// countable.
TEST_F(SingleServer, TakeoverCountsTheGapOrSaysTheSourceChanged) {
    const std::vector<std::string> lease{"--lease", "2"};
    // Started again while the displaced relay's lease has not lapsed yet: each refused run ends at once.
    auto take_over = [&](Proc& p, const std::string& stream, const std::string& log) {
        for (int attempt = 0; attempt < 1000; ++attempt) {
            std::filesystem::remove(log);
            auto args = bridge_args("out", stream);
            args.insert(args.end(), lease.begin(), lease.end());
            p.start(args, log);
            EXPECT_TRUE(reader_->pump_until([&] { return p.log().find("next sequence") != std::string::npos ||
                                                         p.exited(); }, 60));
            if (!p.exited()) return true;
            EXPECT_NE(p.log().find("is relayed already"), std::string::npos) << p.log();
        }
        return false;
    };
    start_in({"--status-json"});
    Proc first;
    ASSERT_TRUE(take_over(first, a_, dir_.path("first.log")));
    ASSERT_EQ(generate_now(0, 500, 5000), 0);
    ASSERT_TRUE(reader_->pump_until([&] { return reader_->got_counter(499); }, 20));
    // Stopped while 6000 are written: the ring holds the newest 4095 of them.
    ASSERT_TRUE(first.pause());
    ASSERT_EQ(generate_now(500, 6000, 0), 0);
    const std::string a_again = dir_.path("./A");
    ASSERT_TRUE(take_over(out_, a_again, dir_.path("out.log")));
    ASSERT_TRUE(reader_->pump_until([&] { return reader_->got_counter(6499); }, 20));
    ASSERT_EQ(generate_now(6500, 500, 5000), 0);
    ASSERT_TRUE(reader_->pump_until([&] { return reader_->got_counter(6999); }, 20));
    const uint64_t overwritten = 6000 - (KX_DEFAULT_ITEMS - 1);
    EXPECT_EQ(check_sequence(reader_->seen, 0, 6999), overwritten);
    EXPECT_EQ(reader_->relayed_losses(), overwritten);
    EXPECT_EQ(count_of(in_.log(), "source changed"), 0u) << in_.log();

    // Another stream takes the subject over while records of A are written.
    const std::string c = dir_.stream("C");
    ASSERT_TRUE(out_.pause());
    ASSERT_EQ(generate_now(7000, 300, 5000), 0);
    Proc other;
    void* w = kx_OpenWrite(c.c_str(), 0, 1000);
    ASSERT_NE(w, nullptr);
    kx_CloseWrite(w);
    ASSERT_TRUE(take_over(other, c, dir_.path("other.log")));
    ASSERT_EQ(generate_now(100000, 500, 5000, c), 0);
    ASSERT_TRUE(reader_->pump_until([&] { return reader_->got_counter(100499); }, 20)) << other.log();
    check_sequence(reader_->seen, 0, 100499);
    EXPECT_EQ(reader_->seen.size(), 7000 - overwritten + 500);
    EXPECT_EQ(reader_->relayed_losses(), tolvane::bridge::kUnknown);
    EXPECT_EQ(count_of(in_.log(), "bridge in: the relay's source changed at sequence 7000"), 1u) << in_.log();
    in_.stop(SIGTERM);
    EXPECT_EQ(status_value(in_.log(), "lost", "in"), -1) << in_.log();
    out_.stop(SIGKILL);  // still stopped: a SIGTERM would wait
}

// Mistakes no retry can mend end at once with one line and status 2 (the
// command line) or 1 (what the server or the stream refuses).
TEST_F(SingleServer, FailsFastOnPermanentErrors) {
    natsConnection* nc = nullptr;
    ASSERT_EQ(natsConnection_ConnectTo(&nc, servers_.c_str()), NATS_OK);
    jsCtx* js = nullptr;
    ASSERT_EQ(natsConnection_JetStream(&js, nc, nullptr), NATS_OK);
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    const char* subjects[] = {"other.x"};
    cfg.Name = "OTHER";
    cfg.Subjects = subjects;
    cfg.SubjectsLen = 1;
    ASSERT_EQ(js_AddStream(nullptr, js, &cfg, nullptr, nullptr), NATS_OK);
    jsCtx_Destroy(js);
    natsConnection_Destroy(nc);
    struct Case {
        const char* dir;
        std::vector<std::string> args;
        int status;
        const char* says;
    };
    const std::vector<Case> cases{
        {"out", {"--subject", "acq..x"}, 2, "is not a subject a relay can use"},
        {"out", {"--subject", "acq.*"}, 2, "is not a subject a relay can use"},
        {"in", {"--subject", "acq.>"}, 2, "is not a subject a relay can use"},
        {"out", {"--server", "nats://127.0.0.1:99999"}, 2, "is not a server URL"},
        {"in", {"--server", "127.0.0.1 4222"}, 2, "is not a server URL"},
        {"out", {"--replicas", "3"}, 1, "cannot create JetStream stream TOLVANE_acq_test"},
        {"out", {"--js-stream", "OTHER"}, 1, "JetStream stream OTHER does not take subject acq.test"},
        {"in", {"--js-stream", "OTHER"}, 1, "JetStream stream OTHER does not take subject acq.test"},
        {"out", {"--spool-dir", dir_.path("a-file") + "/spool"}, 1, "cannot make the spool folder"},
    };
    std::ofstream(dir_.path("a-file")) << "not a folder\n";
    for (const Case& k : cases) {
        std::vector<std::string> args{TOLVANE_TOOL, "bridge", k.dir, std::string(k.dir) == "out" ? a_ : b_};
        std::map<std::string, std::string> opt{{"--subject", subject_}, {"--server", servers_}};
        for (size_t i = 0; i + 1 < k.args.size(); i += 2) opt[k.args[i]] = k.args[i + 1];
        for (auto& [name, value] : opt) args.insert(args.end(), {name, value});
        std::string log;
        EXPECT_EQ(run_tool(args, log), k.status) << k.says << "\n" << log;
        EXPECT_EQ(count_of(log, "\n"), 1u) << log;
        EXPECT_EQ(log.rfind(std::string("bridge ") + k.dir + ": ", 0), 0u) << log;
        EXPECT_NE(log.find(k.says), std::string::npos) << log;
    }
}

// A spool file that cannot be synced stops the relay with one line naming
// it and status 1; nothing it reported relayed is missing from JetStream,
// and the next run, on a sound disk, relays every record the ring still
// holds. The disk's failure is real to the relay: its fsync and fdatasync
// calls fail with EIO (a library preloaded into it), from the moment this
// test arms it, once B holds the records written before.
TEST_F(SingleServer, AFailedSpoolSyncStopsTheRelayAndLosesNothing) {
    std::filesystem::create_directories(dir_.path("spool"));
    const std::string spool = std::filesystem::canonical(dir_.path("spool")).string(), arm = dir_.path("failed-syncs");
    // The sanitizers' runtime must come first among the libraries; it does not mind coming second here.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::vector<std::string> env{std::string("LD_PRELOAD=") + BRIDGE_FAILSYNC, "TOLVANE_FAILSYNC_DIR=" + spool,
                                       "TOLVANE_FAILSYNC_ARM=" + arm,
                                       std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                                           "verify_asan_link_order=0"};
    start_in();
    start_out({"--spool-dir", spool, "--status-json"}, 20, env);
    ASSERT_EQ(generate_now(0, 500, 5000), 0);
    ASSERT_TRUE(reader_->pump_until([&] { return reader_->got_counter(499); }, 20));
    // Armed once the relay has said it relayed them, so that its last word before the fault counts them.
    ASSERT_TRUE(reader_->pump_until([&] { return status_value(out_.log(), "relayed") == 500; }, 20)) << out_.log();
    std::ofstream{arm};
    // Fewer than the ring holds: the next run can take back all the failed one left.
    Proc gen;
    generate(gen, 500, 3000, 3000);
    ASSERT_TRUE(reader_->pump_until([&] { return out_.exited(); }, 60)) << out_.log();
    ASSERT_TRUE(reader_->pump_until([&] { return gen.exited(); }, 60));
    EXPECT_EQ(out_.status(), 1);
    std::ifstream failed_calls(arm);
    const std::string failed((std::istreambuf_iterator<char>(failed_calls)), std::istreambuf_iterator<char>());
    EXPECT_GE(std::count(failed.begin(), failed.end(), '\n'), 1) << "no sync of the spool failed";
    SCOPED_TRACE("syncs failed:\n" + failed);
    const std::string log = out_.log();
    expect_stopped_with(log, "cannot sync the spool ", ": Input/output error");
    // Mostly a segment's data; the folder when the fault came between the two syncs of one round.
    const auto lines = out_lines(log);
    ASSERT_FALSE(lines.empty()) << log;
    const std::string& last = lines.back();
    EXPECT_TRUE(last.find("spool file " + spool + "/acq.test.") != std::string::npos ||
                last.find("spool folder " + spool + " ") != std::string::npos) << last;
    const int64_t relayed = status_value(log, "relayed");
    EXPECT_GE(relayed, 500);
    EXPECT_GE(stored_next_seq(), uint64_t(relayed)) << "reported relayed, not in JetStream";

    std::filesystem::remove(arm);
    start_out({"--spool-dir", spool});
    ASSERT_EQ(generate_now(3500, 200, 5000), 0);
    ASSERT_TRUE(reader_->pump_until([&] { return reader_->got_counter(3699); }, 60));
    reader_->pump_for(0.2);  // a duplicate would arrive right behind the last record
    EXPECT_EQ(check_sequence(reader_->seen, 0, 3699), 0u);
    EXPECT_EQ(reader_->seen.size(), 3700u);
    EXPECT_EQ(reader_->relayed_losses(), 0u);
    EXPECT_EQ(out_.stop(SIGTERM), 0);
}

// In the relay's child: a private mount namespace, and in it a 256 KiB
// file system in memory over the spool folder.
bool small_disk_at(const char* dir) {
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("tolvane-test", dir, "tmpfs", 0, "size=256k") == 0;
}

// A full disk under the spool stops the relay with one line and status 1;
// the next run (the small disk went with the failed one) loses nothing.
TEST_F(SingleServer, AFullSpoolDiskStopsTheRelayAndLosesNothing) {
    const std::string spool = dir_.path("spool");
    std::filesystem::create_directories(spool);
    start_in();
    auto args = bridge_args("out", a_);
    args.insert(args.end(), {"--spool-dir", spool, "--status-json"});
    out_.start(args, dir_.path("out.log"), {}, small_disk_at, spool);
    ASSERT_TRUE(reader_->pump_until(
        [&] { return out_.log().find("next sequence") != std::string::npos || out_.exited(); }, 20));
    if (out_.exited() && out_.status() == Proc::kNotHere)
        GTEST_SKIP() << "mounting a tmpfs in a private mount namespace is not permitted here";
    // About 1.5 MB: far more than the disk takes, far less than the ring.
    Proc gen;
    generate(gen, 0, 2000, 4000);
    ASSERT_TRUE(reader_->pump_until([&] { return out_.exited(); }, 60)) << out_.log();
    ASSERT_TRUE(reader_->pump_until([&] { return gen.exited(); }, 60));
    EXPECT_EQ(out_.status(), 1);
    const std::string log = out_.log();
    expect_stopped_with(log, "cannot write the spool file " + spool + "/acq.test.", ": No space left on device");
    EXPECT_GE(stored_next_seq(), uint64_t(std::max<int64_t>(0, status_value(log, "relayed"))));

    start_out({"--spool-dir", spool});
    ASSERT_EQ(generate_now(2000, 200, 5000), 0);
    ASSERT_TRUE(reader_->pump_until([&] { return reader_->got_counter(2199); }, 60));
    reader_->pump_for(0.2);
    EXPECT_EQ(check_sequence(reader_->seen, 0, 2199), 0u);
    EXPECT_EQ(reader_->seen.size(), 2200u);
    EXPECT_EQ(reader_->relayed_losses(), 0u);
}

// A relay restarted on a spool folder an earlier run filled reads the
// ring from its first moment, also while it looks through those files
// (here made to wait at the first one until the test has written two
// laps, each read by the relay before the next is written), and sends
// what they hold from where it lies: B gets every record once.
TEST_F(SingleServer, ARestartReadsTheRingWhileItTakesUpTheSpoolFiles) {
    std::filesystem::create_directories(dir_.path("spool"));
    const std::string spool = std::filesystem::canonical(dir_.path("spool")).string();
    const std::string gate = dir_.path("gate"), seen = dir_.path("seen");
    start_in();
    start_out({"--spool-dir", spool, "--spool-memory", "256K", "--status-json"});
    ASSERT_EQ(generate_now(0, 300, 5000), 0);
    ASSERT_TRUE(reader_->pump_until([&] { return reader_->got_counter(299); }, 20));
    server_->stop(SIGTERM);
    const uint64_t filed = 300 + 3000;
    ASSERT_EQ(generate_now(300, 3000, 4000), 0);
    ASSERT_TRUE(reader_->pump_until([&] {
        const std::string log = out_.log();
        return status_value(log, "relayed") + status_value(log, "spooled_records") == int64_t(filed);
    }, 30)) << out_.log();
    out_.stop(SIGKILL);
    server_->start();
    ASSERT_TRUE(server_->wait_ready());

    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    void* probe = kx_Attach(a_.c_str());
    ASSERT_NE(probe, nullptr);
    const auto* hdr = static_cast<const uint8_t*>(kx_HeaderPtr(probe));
    const uint8_t claimed_before = hdr[KX_HDR_TAIL_MAP];
    const char* asan = std::getenv("ASAN_OPTIONS");
    auto args = bridge_args("out", a_);
    args.insert(args.end(), {"--spool-dir", spool, "--spool-memory", "256K"});
    out_.start(args, dir_.path("out.log"),
               {std::string("LD_PRELOAD=") + BRIDGE_FAILSYNC, "TOLVANE_HOLD_GATE=" + gate, "TOLVANE_HOLD_SEEN=" + seen,
                std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0"});
    // Connected, holding the lease, at the earlier run's files.
    ASSERT_TRUE(reader_->pump_until([&] { return std::filesystem::exists(seen) || out_.exited(); }, 30)) << out_.log();
    ASSERT_FALSE(out_.exited()) << out_.log();
    int slot = -1;
    for (int i = 0; i < KX_SLOTS; ++i)
        if (kxl_slot_claimed(hdr, i) && !((claimed_before >> i) & 1)) slot = i;
    ASSERT_GE(slot, 0);
    const uint64_t lap = KX_DEFAULT_ITEMS - 1, chunk = 1000;
    for (uint64_t first = filed; first < filed + 2 * lap; first += chunk) {
        ASSERT_EQ(generate_now(first, chunk, 0), 0);
        ASSERT_TRUE(reader_->pump_until([&] { return kxl_slot_pending(hdr, slot) == 0; }, 20))
            << "the relay does not read the ring while it takes up the spool files";
    }
    kx_CloseWrite(probe);
    // Open as a writer (O_RDWR never blocks on a FIFO), remove it, close:
    // the held open sees end of file, later opens find no gate.
    const int release = ::open(gate.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(release, 0);
    std::filesystem::remove(gate);
    ::close(release);
    const uint64_t total = filed + (2 * lap + chunk - 1) / chunk * chunk;
    ASSERT_TRUE(reader_->pump_until([&] { return reader_->got_counter(total - 1); }, 60)) << out_.log();
    reader_->pump_for(0.2);  // a duplicate would arrive right behind the last record
    EXPECT_EQ(check_sequence(reader_->seen, 0, total - 1), 0u);
    EXPECT_EQ(reader_->seen.size(), total);
    EXPECT_EQ(reader_->relayed_losses(), 0u);
    EXPECT_NE(out_.log().find("relayed from the spool files"), std::string::npos) << out_.log();
    EXPECT_EQ(out_.stop(SIGTERM), 0);
}

// In a child: it joins the mount namespace of the process whose id is given.
bool mounts_of(const char* pid) {
    const int fd = ::open((std::string("/proc/") + pid + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
    return fd >= 0 && ::setns(fd, CLONE_NEWNS) == 0;
}

// The small disk kept by a process of its own: it waits on a pipe it holds both ends of.
bool small_disk_kept_at(const char* dir) {
    int p[2];
    return small_disk_at(dir) && ::pipe(p) == 0 && ::dup2(p[0], 0) == 0;
}

// A relay that filled its spool disk is restarted on the same full disk:
// it sends what the files hold from there, keeps what it reads meanwhile
// in memory until a file is stored and goes, and loses nothing.
TEST_F(SingleServer, ARestartOnTheSameFullSpoolDiskLosesNothing) {
    const std::string spool = dir_.path("spool");
    std::filesystem::create_directories(spool);
    Proc disk;
    disk.start({"/bin/cat"}, dir_.path("disk.log"), {}, small_disk_kept_at, spool);
    // Ready once it runs cat, past its mounts.
    std::string exe;
    ASSERT_TRUE(reader_->pump_until([&] {
        exe = std::filesystem::read_symlink("/proc/" + std::to_string(disk.pid()) + "/exe").string();
        return exe.ends_with("/cat") || disk.exited();
    }, 20));
    if (disk.exited()) GTEST_SKIP() << "mounting a tmpfs in a private mount namespace is not permitted here";
    const std::string pid = std::to_string(disk.pid());
    start_in();
    auto args = bridge_args("out", a_);
    args.insert(args.end(), {"--spool-dir", spool, "--status-json"});
    out_.start(args, dir_.path("out.log"), {}, mounts_of, pid);
    ASSERT_TRUE(reader_->pump_until([&] { return out_.log().find("next sequence") != std::string::npos; }, 20))
        << out_.log();
    ASSERT_EQ(generate_now(0, 300, 5000), 0);
    ASSERT_TRUE(reader_->pump_until([&] { return reader_->got_counter(299); }, 20));
    // JetStream away: what is read stays in the files until the disk is full.
    server_->stop(SIGTERM);
    Proc gen;
    generate(gen, 300, 2000, 4000);
    ASSERT_TRUE(reader_->pump_until([&] { return out_.exited(); }, 60)) << out_.log();
    ASSERT_TRUE(reader_->pump_until([&] { return gen.exited(); }, 60));
    EXPECT_EQ(out_.status(), 1);
    expect_stopped_with(out_.log(), "cannot write the spool file " + spool + "/acq.test.", ": No space left on device");
    server_->start();
    ASSERT_TRUE(server_->wait_ready());

    std::filesystem::remove(dir_.path("out.log"));
    out_.start(args, dir_.path("out.log"), {}, mounts_of, pid);
    ASSERT_TRUE(reader_->pump_until([&] { return out_.log().find("next sequence") != std::string::npos ||
                                                 out_.exited(); }, 20));
    ASSERT_FALSE(out_.exited()) << out_.log();
    ASSERT_EQ(generate_now(2300, 200, 5000), 0);
    ASSERT_TRUE(reader_->pump_until([&] { return reader_->got_counter(2499); }, 60)) << out_.log();
    reader_->pump_for(0.2);
    EXPECT_EQ(check_sequence(reader_->seen, 0, 2499), 0u);
    EXPECT_EQ(reader_->seen.size(), 2500u);
    EXPECT_EQ(reader_->relayed_losses(), 0u);
    EXPECT_EQ(out_.stop(SIGTERM), 0) << out_.log();
}

// SIGTERM while JetStream is away and the spool files hold a backlog: the
// relay reads the ring to the end, leaves the backlog to the files and
// ends at once with status 0; the next run sends it, takes back from the
// ring what was written meanwhile, and B gets every record once.
TEST_F(SingleServer, AStopWithABacklogLeavesItToTheSpoolFiles) {
    const std::string spool = dir_.path("spool");
    start_in();
    start_out({"--spool-dir", spool, "--status-json"});
    ASSERT_EQ(generate_now(0, 300, 5000), 0);
    ASSERT_TRUE(reader_->pump_until([&] { return reader_->got_counter(299); }, 20));
    server_->stop(SIGTERM);
    ASSERT_EQ(generate_now(300, 3000, 4000), 0);
    ASSERT_TRUE(reader_->pump_until([&] {
        const std::string log = out_.log();
        return status_value(log, "relayed") + status_value(log, "spooled_records") == 3300;
    }, 30)) << out_.log();
    // Written on through the stop and the restart: fewer than the ring holds.
    Proc gen;
    generate(gen, 3300, 2000, 4000);
    EXPECT_EQ(out_.stop(SIGTERM, 60), 0) << out_.log();
    EXPECT_NE(out_.log().find("records not stored in JetStream yet are left in the spool files"), std::string::npos)
        << out_.log();
    server_->start();
    ASSERT_TRUE(server_->wait_ready());
    start_out({"--spool-dir", spool});
    ASSERT_TRUE(reader_->pump_until([&] { return gen.exited(); }, 60));
    ASSERT_TRUE(reader_->pump_until([&] { return reader_->got_counter(5299); }, 60)) << out_.log();
    reader_->pump_for(0.2);
    EXPECT_EQ(check_sequence(reader_->seen, 0, 5299), 0u);
    EXPECT_EQ(reader_->seen.size(), 5300u);
    EXPECT_EQ(reader_->relayed_losses(), 0u);
    EXPECT_EQ(out_.stop(SIGTERM), 0) << out_.log();
}

// Each thread of a process: its nice value and scheduling policy, from /proc.
std::vector<std::pair<int, int>> thread_scheduling(pid_t pid) {
    std::vector<std::pair<int, int>> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream f(e.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        std::istringstream rest(stat.substr(stat.rfind(')') + 2));  // fields from the 3rd on
        std::vector<std::string> fields((std::istream_iterator<std::string>(rest)), std::istream_iterator<std::string>());
        if (fields.size() > 38) out.emplace_back(std::stoi(fields[19 - 3]), std::stoi(fields[41 - 3]));
    }
    return out;
}

// In a child: no raising of priorities, whoever runs the test.
bool without_priority_raising(const char*) {
    const rlimit none{0, 0};
    ::prctl(PR_CAPBSET_DROP, CAP_SYS_NICE, 0, 0, 0);  // refused to a user without it: nothing to drop then
    return ::setrlimit(RLIMIT_NICE, &none) == 0 && ::setrlimit(RLIMIT_RTPRIO, &none) == 0;
}

// --priority and --realtime reach the thread that reads the ring, and
// only it; what the system refuses is said in one line, and the relay
// relays all the same.
TEST_F(SingleServer, RaisesTheRingReadersPriorityOrSaysWhatWasRefused) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool (*in_child)(const char*);
        const char* refused;     // the line that must be said, "?" when the system decides, null: none
        int nice, nice_threads;  // threads of that nice value (-1: not counted)
        int fifo_threads;        // threads under SCHED_FIFO (-1: one where permitted, else the line)
    };
    const std::vector<Case> cases{
        {"a lower priority, always permitted", {"--priority", "5"}, nullptr, nullptr, 5, 1, 0},
        {"a higher one and real time, refused", {"--priority", "-5", "--realtime"}, without_priority_raising,
         "bridge out: the system refused the ring reader's nice value -5 (Permission denied); real-time scheduling "
         "(SCHED_FIFO) (Operation not permitted); it reads at the priority it had\n", -5, 0, 0},
        {"real time, where this system permits it", {"--realtime"}, nullptr, "?", 0, -1, -1},
    };
    start_in();
    uint64_t first = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::filesystem::remove(dir_.path("out.log"));
        auto args = bridge_args("out", a_);
        args.insert(args.end(), k.args.begin(), k.args.end());
        out_.start(args, dir_.path("out.log"), {}, k.in_child);
        ASSERT_TRUE(reader_->pump_until([&] { return out_.log().find("next sequence") != std::string::npos ||
                                                     out_.exited(); }, 20));
        ASSERT_FALSE(out_.exited()) << out_.log();
        ASSERT_EQ(generate_now(first, 100, 5000), 0);
        first += 100;
        ASSERT_TRUE(reader_->pump_until([&] { return reader_->got_counter(first - 1); }, 20)) << out_.log();
        const auto threads = thread_scheduling(out_.pid());
        const std::string log = out_.log();
        const bool said = log.find("refused the ring reader's") != std::string::npos;
        const auto nice = std::count_if(threads.begin(), threads.end(), [&](auto t) { return t.first == k.nice; });
        const auto fifo = std::count_if(threads.begin(), threads.end(), [](auto t) { return t.second == SCHED_FIFO; });
        if (k.nice_threads >= 0) {
            EXPECT_EQ(nice, k.nice_threads) << log;
        }
        if (!k.refused) {
            EXPECT_FALSE(said) << log;
        } else if (std::string(k.refused) != "?") {
            EXPECT_EQ(count_of(log, k.refused), 1u) << log;
        }
        // The one thread, or one line saying why not.
        EXPECT_EQ(fifo, k.fifo_threads >= 0 ? k.fifo_threads : said ? 0 : 1) << log;
        EXPECT_EQ(out_.stop(SIGTERM), 0) << log;
    }
    EXPECT_EQ(check_sequence(reader_->seen, 0, first - 1), 0u);
}

// A server that asks for credentials or TLS, configured by the test.
class Access : public Relay {
protected:
    void TearDown() override {
        if (HasFailure() && server_) std::cerr << "---- nats-server log\n" << server_->log();
        Relay::TearDown();
        if (server_) server_->stop();
    }
    void start_server(const std::string& conf) {
        std::ofstream(dir_.path("server.conf")) << conf;
        server_ = std::make_unique<Server>(dir_.path("js"), 0, std::vector<std::string>{"-c", dir_.path("server.conf")});
        server_->start();
        ASSERT_TRUE(server_->wait_ready()) << server_->log();
        servers_ = server_->url();
    }
    // Both relays, given these arguments, carry 300 records into B.
    void relays_through(const std::vector<std::string>& args) {
        start_in(args);
        start_out(args);
        ASSERT_EQ(generate_now(0, 300, 3000), 0);
        ASSERT_TRUE(reader_->pump_until([&] { return reader_->got_counter(299); }, 30));
        EXPECT_EQ(check_sequence(reader_->seen, 0, 299), 0u);
        EXPECT_EQ(reader_->seen.size(), 300u);
    }
    void write(const std::string& name, const std::string& text) { std::ofstream(dir_.path(name)) << text; }
    std::unique_ptr<Server> server_;
};

TEST_F(Access, PasswordFromAFileOrTheEnvironmentNeverArgv) {
    start_server("authorization { user: relay, password: \"s3cret pass\" }\n");
    write("pass", "s3cret pass\n");
    relays_through({"--user", "relay", "--password-file", dir_.path("pass")});
    out_.stop(SIGTERM);
    in_.stop(SIGTERM);
    ::setenv("TOLVANE_BRIDGE_TEST_PASSWORD", "s3cret pass", 1);
    start_in({"--user", "relay", "--password-env", "TOLVANE_BRIDGE_TEST_PASSWORD"});
    start_out({"--user", "relay", "--password-env", "TOLVANE_BRIDGE_TEST_PASSWORD"});
    ASSERT_EQ(generate_now(300, 100, 3000), 0);
    ASSERT_TRUE(reader_->pump_until([&] { return reader_->got_counter(399); }, 30));
    EXPECT_EQ(check_sequence(reader_->seen, 0, 399), 0u);
    // A wrong password is refused at once, not retried as if the server were away.
    ::setenv("TOLVANE_BRIDGE_TEST_PASSWORD", "wrong", 1);
    std::string log;
    auto args = bridge_args("in", dir_.stream("D"));
    args.insert(args.end(), {"--user", "relay", "--password-env", "TOLVANE_BRIDGE_TEST_PASSWORD"});
    EXPECT_EQ(run_tool(args, log), 1);
    EXPECT_EQ(count_of(log, "\n"), 1u) << log;
    EXPECT_NE(log.find("bridge in: " + servers_ + " refused the connection"), std::string::npos) << log;
}

// An account that may not use direct gets: bridge in says so once and
// reads the backlog through its consumer, each record once.
TEST_F(Access, DirectGetsDeniedFallBackToTheConsumer) {
    start_server("authorization { users = [ { user: relay, password: pw, permissions: "
                 "{ publish: { deny: [\"$JS.API.DIRECT.GET.>\"] } } } ] }\n");
    write("pass", "pw\n");
    const std::vector<std::string> auth{"--user", "relay", "--password-file", dir_.path("pass")};
    auto args = auth;
    args.insert(args.end(), {"--max-batch", "1", "--status-json"});
    start_out(args);
    ASSERT_EQ(generate_now(0, 1500, 3000), 0);
    ASSERT_TRUE(reader_->pump_until([&] { return status_value(out_.log(), "relayed") == 1500; }, 60)) << out_.log();
    args = auth;
    args.insert(args.end(), {"--status-json", "--direct-above", "0"});
    start_in(args);
    ASSERT_TRUE(reader_->pump_until([&] { return reader_->got_counter(1499); }, 60));
    in_.stop(SIGTERM);
    reader_->drain();
    EXPECT_EQ(check_sequence(reader_->seen, 0, 1499), 0u);
    EXPECT_EQ(reader_->seen.size(), 1500u);
    EXPECT_EQ(count_of(in_.log(), "bridge in: direct gets from TOLVANE_acq_test do not work (not permitted); "
                                  "reading through the consumer only\n"), 1u) << in_.log();
    EXPECT_EQ(status_value(in_.log(), "direct_gets", "in"), 0) << in_.log();
}

// A seed is made here from random bytes, as any nkey tool would; the
// server knows only the public key.
TEST_F(Access, NkeySeedFile) {
    tolvane::bridge::NkeyRaw raw;
    std::random_device rd;
    for (auto& b : raw) b = static_cast<uint8_t>(rd());
    const std::string seed = tolvane::bridge::nkey_encode_user_seed(raw);
    ASSERT_EQ(seed.rfind("SU", 0), 0u);
    ASSERT_EQ(tolvane::bridge::nkey_decode_user_seed(seed), raw);
    const std::string pub = tolvane::bridge::nkey_public_key(raw);
    ASSERT_EQ(pub.rfind("U", 0), 0u);
    start_server("authorization { users: [ { nkey: " + pub + " } ] }\n");
    write("user.nk", seed + "\n");
    relays_through({"--nkey", dir_.path("user.nk")});
    // Another seed is refused.
    raw[0] ^= 1;
    write("other.nk", tolvane::bridge::nkey_encode_user_seed(raw) + "\n");
    std::string log;
    auto args = bridge_args("in", dir_.stream("D"));
    args.insert(args.end(), {"--nkey", dir_.path("other.nk")});
    EXPECT_EQ(run_tool(args, log), 1) << log;
    EXPECT_EQ(count_of(log, "\n"), 1u) << log;
    EXPECT_NE(log.find("refused the connection"), std::string::npos) << log;
}

// Operator mode: the server trusts an operator and knows the accounts it
// signed (preloaded), nothing of users; a user proves itself with a JWT its
// account signed and the private seed of the key that JWT names. All made here, as
// the NATS tools would. Credentials the server cannot accept, and files
// that are no credentials, end the relay at once with one line.
TEST_F(Access, CredsFileInOperatorMode) {
    using tolvane::bridge::NkeyRole;
    const auto op = NatsIdentity::make(NkeyRole::Operator);
    const auto account = NatsIdentity::make(NkeyRole::Account), no_js = NatsIdentity::make(NkeyRole::Account),
               stranger = NatsIdentity::make(NkeyRole::Account), sys = NatsIdentity::make(NkeyRole::Account);
    const auto user = NatsIdentity::make(NkeyRole::User), other = NatsIdentity::make(NkeyRole::User);
    ASSERT_EQ(op.pub.rfind("O", 0), 0u);
    ASSERT_EQ(account.pub.rfind("A", 0), 0u);
    ASSERT_EQ(account.seed.rfind("SA", 0), 0u);
    // JetStream needs the server's own (system) account as well.
    std::string conf = "operator: \"" + operator_jwt(op) + "\"\nsystem_account: " + sys.pub +
                       "\nresolver: MEMORY\nresolver_preload: {\n";
    for (auto [id, js] : {std::pair{&account, true}, {&no_js, false}, {&sys, false}})
        conf += "  " + id->pub + ": \"" + account_jwt(op, *id, js) + "\"\n";
    start_server(conf + "}\n");
    if (HasFatalFailure()) return;
    const std::string good = user_jwt(account, user);
    write("relay.creds", creds_file(good, user.seed));
    relays_through({"--creds", dir_.path("relay.creds")});

    // One character of the claims changed after signing, and one of the user's seed.
    std::string altered = good, bad_seed = user.seed;
    const auto change = [](char& c) { c = c == 'A' ? 'B' : 'A'; };  // each alphabet has both
    change(altered[altered.find('.') + 20]);
    change(bad_seed[10]);
    struct Case {
        const char* what;
        const char* dir;
        std::string creds;
        int status;
        const char* says;
    };
    const std::string refused = "refused the connection", not_creds = "is not a NATS credentials file";
    const std::vector<Case> cases{
        {"a user of an account the server does not know", "in", creds_file(user_jwt(stranger, user), user.seed), 1,
         refused.c_str()},
        {"a seed of another user than the one the JWT names", "out", creds_file(good, other.seed), 1, refused.c_str()},
        {"a JWT signed by the operator, not the account", "in", creds_file(user_jwt(op, user), user.seed), 1,
         refused.c_str()},
        {"a JWT altered after signing", "in", creds_file(altered, user.seed), 1, refused.c_str()},
        {"an account without JetStream (in)", "in", creds_file(user_jwt(no_js, other), other.seed), 1,
         "JetStream is not enabled for this account"},
        {"an account without JetStream (out)", "out", creds_file(user_jwt(no_js, other), other.seed), 1,
         "JetStream not enabled for account"},
        {"a JWT cut short", "in", creds_file(good.substr(0, good.size() / 2), user.seed), 1, not_creds.c_str()},
        {"no seed", "out", creds_file(good, ""), 1, not_creds.c_str()},
        {"a seed whose check fails", "in", creds_file(good, bad_seed), 1, not_creds.c_str()},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        write("case.creds", k.creds);
        std::string log;
        auto args = bridge_args(k.dir, std::string(k.dir) == "out" ? a_ : dir_.stream("D"));
        args.insert(args.end(), {"--creds", dir_.path("case.creds")});
        EXPECT_EQ(run_tool(args, log), k.status) << log;
        if (std::getenv("BRIDGE_TEST_LOGS")) std::cerr << log;
        EXPECT_EQ(count_of(log, "\n"), 1u) << log;
        EXPECT_EQ(log.rfind(std::string("bridge ") + k.dir + ": ", 0), 0u) << log;
        EXPECT_NE(log.find(k.says), std::string::npos) << log;
    }
    // A file that is not there is a mistake of the command line.
    std::string log;
    auto args = bridge_args("in", dir_.stream("D"));
    args.insert(args.end(), {"--creds", dir_.path("missing.creds")});
    EXPECT_EQ(run_tool(args, log), 2) << log;
    EXPECT_EQ(log.rfind("--creds: File does not exist: " + dir_.path("missing.creds") + "\n", 0), 0u) << log;
    // The relays with good credentials were never disturbed.
    ASSERT_EQ(generate_now(300, 100, 3000), 0);
    ASSERT_TRUE(reader_->pump_until([&] { return reader_->got_counter(399); }, 30));
    EXPECT_EQ(check_sequence(reader_->seen, 0, 399), 0u);
    EXPECT_EQ(reader_->seen.size(), 400u);
}

// A CA, a server certificate for 127.0.0.1 and a client certificate, made
// with openssl; the server verifies clients. Without a certificate it
// accepts, a relay ends at once with one line instead of retrying.
TEST_F(Access, TlsWithClientCertificate) {
    if (std::system("command -v openssl >/dev/null") != 0) GTEST_SKIP() << "openssl is not installed";
    const std::string d = dir_.path("");
    write("san.ext", "subjectAltName=IP:127.0.0.1\n");
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    const std::string script =
        "cd " + d + " && openssl req -x509" + ec + "-keyout ca.key -out ca.pem -days 2 -subj /CN=test-ca" +
        " && openssl req" + ec + "-keyout server.key -out server.csr -subj /CN=127.0.0.1" +
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2"
        " -extfile san.ext" +
        " && openssl req" + ec + "-keyout client.key -out client.csr -subj /CN=relay" +
        " && openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out client.pem -days 2" +
        " && openssl req -x509" + ec + "-keyout other-ca.key -out other-ca.pem -days 2 -subj /CN=other-ca" +
        " && openssl req" + ec + "-keyout other.key -out other.csr -subj /CN=relay" +
        " && openssl x509 -req -in other.csr -CA other-ca.pem -CAkey other-ca.key -CAcreateserial -out other.pem"
        " -days 2 > openssl.log 2>&1";
    ASSERT_EQ(std::system(script.c_str()), 0) << script;
    start_server("tls { cert_file: \"" + d + "server.pem\", key_file: \"" + d + "server.key\", ca_file: \"" + d +
                 "ca.pem\", verify: true }\n");
    relays_through({"--tls-ca", d + "ca.pem", "--tls-cert", d + "client.pem", "--tls-key", d + "client.key"});
    struct Case {
        const char* what;
        const char* dir;
        std::vector<std::string> args;
        const char* says;
    };
    const std::vector<Case> cases{
        {"no client certificate", "in", {"--tls-ca", d + "ca.pem"}, "does it require a client certificate?"},
        {"no client certificate", "out", {"--tls-ca", d + "ca.pem"}, "does it require a client certificate?"},
        {"a client certificate of another CA", "in",
         {"--tls-ca", d + "ca.pem", "--tls-cert", d + "other.pem", "--tls-key", d + "other.key"},
         "does it trust the client certificate"},
        {"the server's certificate not trusted", "out",
         {"--tls-ca", d + "other-ca.pem", "--tls-cert", d + "client.pem", "--tls-key", d + "client.key"},
         "SSL handshake error"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.what) + " (" + k.dir + ")");
        std::string log;
        auto args = bridge_args(k.dir, std::string(k.dir) == "out" ? a_ : dir_.stream("D"));
        args.insert(args.end(), k.args.begin(), k.args.end());
        EXPECT_EQ(run_tool(args, log), 1) << log;
        EXPECT_EQ(count_of(log, "\n"), 1u) << log;
        EXPECT_EQ(log.rfind(std::string("bridge ") + k.dir + ": " + servers_ + " refused the connection: ", 0), 0u)
            << log;
        EXPECT_NE(log.find(k.says), std::string::npos) << log;
    }
}

// Three nodes, a stream of three replicas; one node stops mid-flow.
class Cluster : public Relay {
protected:
    void SetUp() override {
        Relay::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // Route ports must be known to every node before it starts: chosen
        // by probing, another process may take one first, and then the
        // whole cluster is started again on fresh ones.
        for (int attempt = 0; attempt < 5 && !start_nodes(attempt); ++attempt) {
            for (auto& n : nodes_) n->stop(SIGKILL);
            nodes_.clear();
        }
        ASSERT_EQ(nodes_.size(), 3u) << "no cluster came up in 5 attempts";
        for (int i = 0; i < 3; ++i) servers_ += (i ? "," : "") + nodes_[i]->url();
    }
    bool start_nodes(int attempt) {
        int routes[3];
        for (int i = 0; i < 3; ++i) routes[i] = free_port();
        std::string all_routes;
        for (int i = 0; i < 3; ++i)
            all_routes += (i ? "," : "") + std::string("nats://127.0.0.1:") + std::to_string(routes[i]);
        for (int i = 0; i < 3; ++i) {
            nodes_.push_back(std::make_unique<Server>(
                dir_.path("js" + std::to_string(attempt) + std::to_string(i)), 0,
                std::vector<std::string>{"--name", "n" + std::to_string(i), "--cluster_name", "tolvane", "--cluster",
                                         "nats://127.0.0.1:" + std::to_string(routes[i]), "--routes", all_routes}));
            nodes_.back()->start();
        }
        for (int i = 0; i < 3; ++i)
            if (!nodes_[i]->wait_ready()) {
                std::cerr << "node " << i << " did not come up:\n" << nodes_[i]->log();
                return false;
            }
        return true;
    }
    void TearDown() override {
        if (HasFailure())
            for (auto& n : nodes_) std::cerr << "---- " << n->url() << " log\n" << n->log();
        Relay::TearDown();
        for (auto& n : nodes_) n->stop();
    }
    // Index of the node leading the JetStream stream, -1 when unknown.
    int stream_leader() {
        for (int i = 0; i < 300; ++i) {  // 30 s: only a hang runs out
            if (int l = stream_leader_once(); l >= 0) return l;
            reader_->pump_for(0.1);
        }
        return -1;
    }
    int stream_leader_once() {
        natsConnection* nc = nullptr;
        if (natsConnection_ConnectTo(&nc, servers_.c_str()) != NATS_OK) return -1;
        jsCtx* js = nullptr;
        jsStreamInfo* si = nullptr;
        int leader = -1;
        if (natsConnection_JetStream(&js, nc, nullptr) == NATS_OK &&
            js_GetStreamInfo(&si, js, "TOLVANE_acq_test", nullptr, nullptr) == NATS_OK) {
            if (si->Cluster && si->Cluster->Leader && si->Cluster->Leader[0] == 'n') leader = si->Cluster->Leader[1] - '0';
            jsStreamInfo_Destroy(si);
        }
        jsCtx_Destroy(js);
        natsConnection_Destroy(nc);
        return leader;
    }
    std::vector<std::unique_ptr<Server>> nodes_;
};

TEST_F(Cluster, LosesNothingWhenOneOfThreeNodesStops) {
    start_in();
    start_out({"--replicas", "3"}, 30);  // the cluster elects its JetStream leader first
    Proc gen;
    const uint64_t total = 6000;
    generate(gen, 0, total, 2500);
    // Killed once 2000 are through: the ring holds the other 4000 however
    // long the election takes, so nothing can be lost to lapping.
    ASSERT_TRUE(reader_->pump_until([&] { return reader_->got_counter(1999); }, 30));
    int leader = stream_leader();
    ASSERT_GE(leader, 0);
    nodes_[leader]->stop(SIGKILL);  // the stream's leader: the others elect a new one
    ASSERT_EQ(gen.wait(30), 0);
    ASSERT_TRUE(reader_->pump_until([&] { return reader_->got_counter(total - 1); }, 30));
    EXPECT_EQ(check_sequence(reader_->seen, 0, total - 1), 0u);
    EXPECT_EQ(reader_->seen.size(), total);
    EXPECT_EQ(reader_->relayed_losses(), 0u);
}

// The stream's leader killed three times while records flow, the node
// killed before back first (two of three always stand): bridge in goes on
// through each election, and every record arrives once, in order.
TEST_F(Cluster, EveryRecordOnceThroughThreeLeaderKills) {
    start_in({"--status-json"});
    start_out({"--replicas", "3"}, 30);
    constexpr uint64_t kRound = 3000;
    for (uint64_t round = 0; round < 3; ++round) {
        SCOPED_TRACE("kill " + std::to_string(round + 1));
        const uint64_t first = round * kRound;
        Proc gen;
        generate(gen, first, kRound, 2500);
        // Killed once a third of the round is through: the rest (2000 records)
        // fits in A's ring however long the election takes, so none is lapped.
        ASSERT_TRUE(reader_->pump_until([&] { return reader_->got_counter(first + 999); }, 60));
        const int leader = stream_leader();
        ASSERT_GE(leader, 0);
        nodes_[leader]->stop(SIGKILL);
        ASSERT_TRUE(reader_->pump_until([&] { return gen.exited(); }, 60));
        ASSERT_EQ(gen.status(), 0);
        ASSERT_TRUE(reader_->pump_until([&] { return reader_->got_counter(first + kRound - 1); }, 120))
            << in_.log() << out_.log();
        nodes_[leader]->start();  // back before the next kill
        ASSERT_TRUE(nodes_[leader]->wait_ready());
    }
    in_.stop(SIGTERM);
    reader_->drain();
    EXPECT_EQ(check_sequence(reader_->seen, 0, 3 * kRound - 1), 0u);
    EXPECT_EQ(reader_->seen.size(), 3 * kRound);
    EXPECT_EQ(reader_->relayed_losses(), 0u);
    EXPECT_EQ(reader_->lost(), 0u);
}

// SIGTERM when every record is stored but the stream has lost its quorum
// (two of three nodes killed): only the stop marker cannot be stored, and
// nothing is lost, so the relay ends with status 0 and says so.
TEST_F(Cluster, AStopWhenOnlyTheStopMarkerCannotBeStoredEndsWell) {
    start_in();
    start_out({"--replicas", "3", "--status-json"}, 30);
    ASSERT_EQ(generate_now(0, 1000, 4000), 0);
    ASSERT_TRUE(reader_->pump_until([&] { return reader_->got_counter(999); }, 30));
    ASSERT_TRUE(reader_->pump_until([&] {
        const std::string log = out_.log();
        return status_value(log, "relayed") == 1000 && status_value(log, "spooled_records") == 0;
    }, 30)) << out_.log();
    const int leader = stream_leader();
    ASSERT_GE(leader, 0);
    nodes_[leader]->stop(SIGKILL);
    nodes_[(leader + 1) % 3]->stop(SIGKILL);
    EXPECT_EQ(out_.stop(SIGTERM, 60), 0) << out_.log();
    EXPECT_EQ(count_of(out_.log(), "bridge out: every record is stored in JetStream, but not the stop marker"), 1u)
        << out_.log();
    EXPECT_EQ(check_sequence(reader_->seen, 0, 999), 0u);
}

}  // namespace
