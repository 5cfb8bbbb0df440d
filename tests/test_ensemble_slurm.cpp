// orvane-ensemble on a real single-node Slurm cluster started by the test:
// munged, slurmctld and slurmd in the foreground on this machine, with their
// key, configuration, state and spool in a temporary directory. The test
// stops exactly the three processes it started, by their ids.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "host/files.h"
#include "host/process.h"
#include "tests/ensemble_fixture.h"
#include "tests/hostile_fixture.h"

namespace fs = std::filesystem;
using namespace ensemble_test;

namespace {

// The sbin directories are tried first because they are often not on PATH; the PATH search is the
// fallback. start() takes an empty result to mean that the daemon is not installed.
std::string find_daemon(const std::string& name) {
    for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/local/sbin/"})
        if (host_is_executable(dir + name)) return dir + name;
    return host_find_program(name);
}

// A TCP port nobody listens on now.
int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, which asks the kernel to pick a free one;
    // getsockname then tells which it chose. A result of 0 means that bind or getsockname failed.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    // The socket must be closed before the number is handed out, or the daemon could not bind the
    // port itself.
    close(fd);
    return port;
}

// Ends one daemon we started: SIGTERM, then SIGKILL if it has not gone
// within 20 seconds; reaped either way.
void stop(ChildProcess& daemon) {
    // kill() with pid 0 would signal the test's own process group, and with -1 almost every
    // process, so a daemon without a real id is left alone. This lets the destructor call stop()
    // for all three after an early return from start().
    if (daemon.pid <= 0) return;
    kill(daemon.pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200 && !host_child_finished(daemon, status); ++i) host_sleep_ms(100);
    if (daemon.pid > 0) {
        kill(daemon.pid, SIGKILL);
        host_wait_child(daemon);
    }
}

struct SlurmCluster {
    std::string dir, conf, why_not;
    ChildProcess munged, slurmctld, slurmd;

    // Starts the cluster unless it cannot run here (why_not says why).
    void start() {
        // An unmet requirement sets why_not and returns before anything is created, and the test
        // then skips. A failure after this point is a fatal test failure instead.
        if (geteuid() != 0) {
            why_not = "the Slurm test starts slurmctld and slurmd as root; not running as root";
            return;
        }
        const std::string munge = find_daemon("munged"), ctld = find_daemon("slurmctld"),
                          d = find_daemon("slurmd");
        if (munge.empty() || ctld.empty() || d.empty() || host_find_program("sbatch").empty()) {
            why_not =
                "Slurm or munge is not installed (scripts/install-deps.sh installs slurm-wlm and munge)";
            return;
        }
        char tmpl[] = "/tmp/orvane-slurm-XXXXXX";
        dir = mkdtemp(tmpl);
        for (const char* sub : {"state", "spool", "munge"}) fs::create_directory(dir + "/" + sub);
        fs::permissions(dir + "/munge", fs::perms::owner_all);
        write_key(dir + "/munge/key");
        conf = dir + "/slurm.conf";
        write_text(conf, configuration());
        std::string error;
        // The -F here and the -D below keep the daemons in the foreground, so the process id kept
        // is the daemon's own and stop() signals the right process. ASSERT_TRUE returns from
        // start() only, so callers must check HasFatalFailure() afterwards.
        ASSERT_TRUE(host_spawn({munge, "-F", "--force", "--key-file=" + dir + "/munge/key",
                                "--socket=" + socket(), "--pid-file=" + dir + "/munge/pid",
                                "--log-file=" + dir + "/munge/log", "--seed-file=" + dir + "/munge/seed"},
                               dir + "/munged.out", munged, error))
            << error;
        // Both Slurm daemons authenticate through this socket, so it has to exist before they
        // start.
        wait_for_file(socket());
        ASSERT_TRUE(host_spawn({ctld, "-D", "-f", conf}, dir + "/slurmctld.out", slurmctld, error)) << error;
        ASSERT_TRUE(host_spawn({d, "-D", "-f", conf}, dir + "/slurmd.out", slurmd, error)) << error;
        wait_until_idle();
    }

    // The daemons stop in the reverse of their starting order, munged last because the other two
    // authenticate through it. The directory goes only after they have ended, as their state and
    // logs are in it. The error_code overload keeps a failed removal from throwing out of the
    // destructor.
    ~SlurmCluster() {
        stop(slurmd);
        stop(slurmctld);
        stop(munged);
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }

    std::string socket() const { return dir + "/munge/socket"; }
    // A prefix for shell commands: the export holds for everything after it on the line, so client
    // programs find this cluster and not one configured on the machine.
    std::string env() const { return "export SLURM_CONF=" + conf + "; "; }

    static void write_key(const std::string& path) {
        std::ifstream random("/dev/urandom", std::ios::binary);
        std::string key(1024, '\0');
        random.read(key.data(), std::streamsize(key.size()));
        // The temporary stream is destroyed at the end of this statement, so the key is flushed
        // and closed before its permissions change and munged reads it.
        std::ofstream(path, std::ios::binary) << key;
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    }

    std::string configuration() const {
        char host[256] = {};
        // One byte less than the buffer is offered, so a truncated name still ends in the zero
        // from the initialiser.
        gethostname(host, sizeof host - 1);
        const std::string h = host;
        // Host and node use this machine's name but the loopback address, so no name lookup is
        // needed. Ports are picked afresh on each call, so start() writes the text once and both
        // daemons read the same file. ReturnToService=2 lets a node marked down come back once it
        // registers with a valid configuration.
        return "ClusterName=orvanetest\nSlurmctldHost=" + h +
               "(127.0.0.1)\nSlurmUser=root\nSlurmdUser=root\n"
               "AuthType=auth/munge\nCredType=cred/munge\nAuthInfo=socket=" +
               socket() + "\nSlurmctldPort=" + std::to_string(free_port()) +
               "\nSlurmdPort=" + std::to_string(free_port()) + "\nStateSaveLocation=" + dir +
               "/state\nSlurmdSpoolDir=" + dir + "/spool\nSlurmctldPidFile=" + dir +
               "/slurmctld.pid\nSlurmdPidFile=" + dir + "/slurmd.pid\nSlurmctldLogFile=" + dir +
               "/slurmctld.log\nSlurmdLogFile=" + dir +
               "/slurmd.log\n"
               "ProctrackType=proctrack/linuxproc\nTaskPlugin=task/none\nSchedulerType=sched/backfill\n"
               "SelectType=select/cons_tres\nSelectTypeParameters=CR_Core\nReturnToService=2\nMpiDefault=none\n"
               "JobCompType=jobcomp/none\nAccountingStorageType=accounting_storage/none\n"
               "NodeName=" +
               h + " NodeAddr=127.0.0.1 CPUs=" + std::to_string(host_processor_count()) +
               " RealMemory=1000 State=UNKNOWN\nPartitionName=test Nodes=" + h +
               " Default=YES MaxTime=INFINITE State=UP\n";
    }

    // Gives up silently after 100 polls of 100 ms, 10 seconds; a munged that never made its socket
    // shows up later, when the node does not become idle.
    static void wait_for_file(const std::string& path) {
        for (int i = 0; i < 100 && !file_exists(path); ++i) host_sleep_ms(100);
    }

    // An idle node shows that slurmd has registered with slurmctld and that jobs can start. After
    // 60 tries half a second apart the test fails with the controller's log, which the destructor
    // would otherwise delete unseen.
    void wait_until_idle() {
        std::string out;
        for (int i = 0; i < 60; ++i) {
            run_command(env() + "sinfo -h -o %T", &out);
            if (out.find("idle") != std::string::npos) return;
            host_sleep_ms(500);
        }
        FAIL() << "the Slurm node did not become idle: " << out << read_text(dir + "/slurmctld.log");
    }
};

// Exit statuses and Slurm outputs left in a runs directory.
std::vector<std::string> run_leftovers(const std::string& runs_dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(runs_dir)) {
        const std::string name = e.path().filename().string();
        // rfind with position 0 tests for a prefix: later_1.exit and slurm-5_1.out are listed,
        // ens_2.tif is not.
        if (e.path().extension() == ".exit" || name.rfind("slurm-", 0) == 0) names.push_back(name);
    }
    return names;
}

}  // namespace

TEST(EnsembleSlurm, JobArrayOnARealClusterThenAggregate) {
    SlurmCluster cluster;
    cluster.start();
    if (!cluster.why_not.empty()) GTEST_SKIP() << cluster.why_not;
    // A failed assertion inside start() does not end this test by itself.
    ASSERT_FALSE(HasFatalFailure());
    Scenario s;
    std::string out;
    ASSERT_EQ(
        run_command(cluster.env() + s.ensemble("runs=3 seed=7 output=ens engine=slurm jobs=2 time=10"), &out),
        0)
        << out;
    EXPECT_NE(out.find("Replicates: 3 done, 0 failed"), std::string::npos) << out;
    // Three runs give array indices 0 to 2, and jobs=2 becomes the %2 limit on tasks running at
    // once.
    EXPECT_NE(read_text(s.mapset.path("ens_runs/ens.sh")).find("#SBATCH --array=0-2%2"), std::string::npos);
    // Replicate i runs with seed + i, so replicate 2 of seed 7 must equal a direct run with seed
    // 9.
    ASSERT_EQ(run_command(s.orvane("random_seed=9 output=direct"), &out), 0) << out;
    EXPECT_EQ(raster_checksum(s.mapset.path("ens_runs/ens_2.tif")),
              raster_checksum(s.mapset.path("direct.tif")));
    expect_aggregate(s, "ens", replicate_maps(s, "ens", 3));
    // The tasks succeeded: their exit statuses and Slurm outputs are gone.
    EXPECT_EQ(run_leftovers(s.mapset.path("ens_runs")), std::vector<std::string>{});

    // Without waiting: replicate 0 first, the others after it succeeded; the
    // aggregation comes later.
    ASSERT_EQ(run_command(cluster.env() + s.ensemble("runs=2 seed=7 output=later engine=slurm -n"), &out), 0)
        << out;
    EXPECT_NE(out.find("Submitted replicate 0 as job"), std::string::npos) << out;
    // With -n the command does not wait for the replicates, so the test polls for the last one's
    // exit status, for at most 120 seconds.
    for (int i = 0; i < 240 && !file_exists(s.mapset.path("later_runs/later_1.exit")); ++i)
        host_sleep_ms(500);
    ASSERT_EQ(run_command(s.ensemble("output=later stage=aggregate", ""), &out), 0) << out;
    EXPECT_EQ(run_leftovers(s.mapset.path("later_runs")), std::vector<std::string>{});
    const auto later = replicate_maps(s, "later", 2);
    const auto first = replicate_maps(s, "ens", 2);
    // The same seed gives the same first two replicates whether 2 or 3 were asked for, and whether
    // or not the command waited.
    EXPECT_EQ(later, first);
}

// Hostile working directories, names and scenario values on a real cluster:
// each reaches the replicate byte for byte or is refused naming its holder,
// no payload runs, and a cancel of the ensemble cancels the job array.
TEST(EnsembleSlurm, HostileValuesAndCancelOnARealCluster) {
    SlurmCluster cluster;
    cluster.start();
    if (!cluster.why_not.empty()) GTEST_SKIP() << cluster.why_not;
    ASSERT_FALSE(HasFatalFailure());
    char tmpl[] = "/tmp/orvane-hostile-slurm-XXXXXX";
    const std::string root = mkdtemp(tmpl);
    hostile_test::StubPrograms stub(root);
    auto env = stub.env();
    // These runs get their environment as a map, not through a shell prefix, so the cluster's
    // configuration path is added here.
    env["SLURM_CONF"] = cluster.conf;
    int n = 0;
    for (const std::string& v : hostile_test::hostile_values()) {
        SCOPED_TRACE("<" + v + ">");
        // A slash cannot be part of a single directory name, so such values are left out here.
        if (v.find('/') != std::string::npos) continue;
        const std::string cwd = root + "/w" + std::to_string(n++) + v;
        fs::create_directory(cwd);
        // Earlier records would otherwise be counted among this value's two runs below.
        stub.clear_records();
        std::string out;
        const int status = hostile_test::run_in(cwd, env,
                                                {stub.ensemble, "runs=2", "seed=3", "output=e",
                                                 "engine=slurm", "stage=run", "--", "developed=" + v},
                                                out);
        EXPECT_TRUE(hostile_test::payload_files(root).empty()) << out;
        // sbatch expands % patterns in output file names and treats a backslash there specially,
        // so values with either must be refused. When a value also has a control character, that
        // refusal is the one expected.
        bool control = false, pattern = v.find_first_of("%\\") != std::string::npos;
        // The unsigned type matters: as signed chars, UTF-8 bytes from 0x80 up would be negative
        // and count as control characters.
        for (unsigned char c : v) control = control || c < 0x20;
        if (control || pattern) {
            EXPECT_EQ(status, 1) << out;
            EXPECT_NE(out.find(control ? "Scenario option <" : "cannot be given to sbatch"),
                      std::string::npos)
                << out;
            continue;
        }
        ASSERT_EQ(status, 0) << out;
        const auto runs = stub.runs();
        ASSERT_EQ(runs.size(), 2u) << out;
        for (const auto& r : runs) {
            ASSERT_EQ(r.argv.size(), 5u);
            EXPECT_EQ(r.argv[1], "developed=" + v);
            // The expected path is made canonical so that a symbolic link on the way, such as a
            // linked /tmp, does not make equal directories differ.
            EXPECT_EQ(r.cwd, fs::canonical(cwd).string());
        }
    }
    // A cancel: SIGTERM once replicate 0 runs; Slurm then holds no task of it.
    stub.clear_records();
    env["ORVANE_STUB_SLEEP"] = "120";
    const pid_t pid = hostile_test::start_in(
        root, env,
        {stub.ensemble, "runs=3", "seed=3", "output=c", "engine=slurm", "stage=run", "--", "developed=d"},
        root + "/cancel.log");
    // Cancelling before a replicate has left a record would not test the cancel of a running task,
    // so up to 60 seconds are allowed for the first one.
    for (int i = 0; i < 600 && stub.runs().empty(); ++i) host_sleep_ms(100);
    ASSERT_FALSE(stub.runs().empty()) << read_text(root + "/cancel.log");
    kill(pid, SIGTERM);
    // The ensemble has to exit with 143, the status a shell reports for a process ended by
    // SIGTERM.
    EXPECT_EQ(hostile_test::wait_status(pid), 128 + SIGTERM);
    std::string queue;
    for (int i = 0; i < 100; ++i) {
        // Without the header and with job ids only, an empty queue prints nothing but white space.
        run_command(cluster.env() + "squeue -h -o %i", &queue);
        if (queue.find_first_not_of(" \n") == std::string::npos) break;
        host_sleep_ms(200);
    }
    EXPECT_EQ(queue.find_first_not_of(" \n"), std::string::npos) << queue;
    // A job can leave the queue before its processes are gone, so they get another 10 seconds to
    // end.
    for (int i = 0; i < 100 && !hostile_test::processes_with(stub.records).empty(); ++i) host_sleep_ms(100);
    EXPECT_EQ(hostile_test::processes_with(stub.records), std::vector<std::string>{});
    std::error_code ec;
    fs::remove_all(root, ec);
}
