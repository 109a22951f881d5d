// The Diagnostics page's reports: the short build report, the full dump gathered from the state, the
// pre-flight flags and the disk space of the data folder.

#include "ipc/commands/diagnostics.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "command_fixture.hpp"
#include "diagnostics/build_info.hpp"
#include "network/paired_devices.hpp"
#include "preflight/probe.hpp"
#include "support/gguf_writer.hpp"
#include "support/gpu_tools.hpp"

namespace quorva::ipc::commands::diagnostics {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Builds the bytes of a small model file with two metadata entries. The second key is prefixed
// with the architecture: "qwen2" gives "qwen2.context_length" with the value 4096.
std::string model_gguf(const std::string& architecture) {
  testing::gguf::Writer w;
  w.kv("general.architecture", testing::gguf::str(architecture));
  w.kv(architecture + ".context_length", testing::gguf::u32(4096));
  return w.bytes();
}

// A backend whose listing fails, as when the model folders cannot be read.
class UnlistableBackend final : public llm::LlmBackend {
 public:
  boost::asio::awaitable<llm::BackendResult<std::vector<llm::ModelInfo>>> list_models() override {
    // The failure is returned as an error value, not thrown, so the caller meets it in the result
    // of its co_await.
    co_return std::unexpected(llm::BackendError::internal("listing failed"));
  }
  boost::asio::awaitable<llm::BackendResult<llm::TokenReceiver>> generate_stream(std::string, std::string,
                                                                                 llm::SamplingConfig) override {
    co_return std::unexpected(llm::BackendError::unsupported());
  }
  boost::asio::awaitable<llm::BackendResult<llm::TokenReceiver>> generate_chat_stream(
      std::string, std::vector<llm::ChatMessage>, llm::SamplingConfig, llm::ChatGenerateOptions) override {
    co_return std::unexpected(llm::BackendError::unsupported());
  }
  llm::Capabilities capabilities() const override { return {}; }
  std::string_view engine_kind() const override { return "unlistable"; }
};

// Puts a state and a command table of its own in place of the base fixture's, so that the tests
// control the secret store the state boots from and the GPU tools the probe finds.
class DiagnosticsReports : public testing::CommandFixture {
 protected:
  // store_ and tools_ are initialized where they are declared, so both are ready when this body
  // runs. The state has to be booted before the table, which is handed a reference to it.
  DiagnosticsReports() {
    state_ = state::AppState::boot(store_);
    state_->app_handle->set(app_);
    CommandServices services;
    services.llm_endpoints = tools_.endpoints();
    table_ = std::make_unique<CommandTable>(runtime_, state_, app_, std::move(services));
  }

  std::string dump(const json& args = json::object()) { return ok("get_full_diagnostics", args).get<std::string>(); }
  // The value of one "key=value" line of the dump.
  static std::string line(const std::string& text, const std::string& key) {
    // The newline in front and the "=" behind make the whole key match, so "gpu" does not find
    // "gpu_vendor". The very first line of a text has no newline before it and is not found unless
    // the caller adds one. The value starts after the key and those two characters; if no newline
    // follows, the length is huge and substr stops at the end of the text.
    const auto at = text.find("\n" + key + "=");
    if (at == std::string::npos) return "<missing>";
    const auto start = at + key.size() + 2;
    return text.substr(start, text.find('\n', start) - start);
  }
  // The padding sets the file's size: the file is the padding plus the few metadata bytes, so
  // always a little larger than the number given. The id used elsewhere is the file name without
  // ".gguf".
  void add_model(const std::string& file, const std::string& architecture, std::size_t padding = 0) {
    auto bytes = model_gguf(architecture);
    bytes.append(padding, '\0');
    testing::write_file(home_.app_data() / "models" / file, bytes);
  }
  // Writes the id straight into the state without loading anything, which lets a test name a model
  // that does not exist.
  void set_active(std::optional<std::string> id) { *state_->active_llm_model_id->write_blocking() = std::move(id); }
  void store_devices(std::initializer_list<std::uint32_t> versions) {
    std::vector<network::paired_devices::PairedDevice> devices;
    for (auto v : versions) {
      network::paired_devices::PairedDevice d;
      // The current size of the list serves as a counter, so the ids are device-0, device-1 and so
      // on, and the fingerprints are 64 times "a", then "b", then "c".
      d.id = "device-" + std::to_string(devices.size());
      d.display_name = "Phone";
      d.fingerprint = std::string(64, 'a' + static_cast<char>(devices.size()));
      d.fingerprint_version = v;
      devices.push_back(d);
    }
    ASSERT_TRUE(network::paired_devices::persist_devices(*state_->secret_store, devices));
  }

  std::shared_ptr<testing::FakeSecretStore> store_ = std::make_shared<testing::FakeSecretStore>();
  testing::GpuToolDir tools_;
};

TEST(RedactedReport, FourLinesWithoutAFinalNewline) {
  const auto text = redacted_diagnostics(std::chrono::system_clock::time_point(1'700'000'000s));
  EXPECT_EQ(text, std::string("version=") + std::string(quorva::diagnostics::kVersion) +
                      "\nbuild=unknown\ntarget=x86_64-unknown-linux-gnu\nunix=1700000000");
  // A time before 1970 is written as 0, not as a negative number.
  EXPECT_TRUE(redacted_diagnostics(std::chrono::system_clock::time_point(-5s)).ends_with("\nunix=0"));
}

TEST_F(DiagnosticsReports, TheRedactedCommandAnswersTheTextAtTheCall) {
  // Taken in whole seconds before the call, so the answer cannot be smaller while the clock runs
  // forward; the upper bound leaves five seconds for a slow run.
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  const auto text = ok("get_redacted_diagnostics").get<std::string>();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
  const auto unix = std::stoll(line("\n" + text, "unix"));
  EXPECT_GE(unix, before);
  EXPECT_LE(unix, before + 5);
}

// The search covers just the first processor's block, which ends at a blank line: in the second
// row the other processor has a name, yet the answer is empty. Blank lines before the first block
// are skipped, and the key must match in full up to the colon, so "model name extra" is passed
// over.
TEST(CpuModel, TheFirstProcessorsModelNameTrimmed) {
  struct Case {
    const char* label;
    const char* cpuinfo;
    const char* expected;
  } cases[] = {
      {"x86", "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t:  Intel(R) Core(TM) i7 CPU  \nflags\t: fpu\n\n"
              "processor\t: 1\nmodel name\t: Other\n",
       "Intel(R) Core(TM) i7 CPU"},
      {"no model name", "processor\t: 0\nBogoMIPS\t: 48.00\n\nprocessor\t: 1\nmodel name\t: Second\n", ""},
      {"leading blank lines", "\n\nprocessor : 0\nmodel name : A B\n", "A B"},
      {"similar key", "processor : 0\nmodel name extra : no\nmodel name:yes\n", "yes"},
      {"empty", "", ""},
      {"value only blanks", "model name\t:   \n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(cpu_model_from_cpuinfo(c.cpuinfo), c.expected);
  }
}

TEST_F(DiagnosticsReports, TheActiveModelIsShownOnlyAsItsFamily) {
  // The files are slightly over 3 MiB and 2 MiB because of their metadata. Rounded down they count
  // as 3 and 2, which gives the 5 expected below.
  add_model("alpha.gguf", "qwen2", 3 << 20);
  add_model("beta.gguf", "llama", 2 << 20);
  struct Case {
    const char* label;
    std::optional<std::string> active;
    const char* family;
  } cases[] = {
      {"none active", std::nullopt, "none"},
      {"unknown id", "gamma", "other family"},
      {"id differs in case", "Alpha", "other family"},
      {"known", "alpha", "qwen family"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The id is matched exactly, so "Alpha" misses the model "alpha" and gets the same answer as
    // an id nobody knows. The known id leads to the architecture "qwen2", shown as "qwen family".
    set_active(c.active);
    const auto text = dump();
    EXPECT_EQ(line(text, "active_llm_family"), c.family);
    EXPECT_EQ(line(text, "llm_count"), "2");
    EXPECT_EQ(line(text, "models_total_disk_mb"), "5") << "each file rounded down, then added";
    EXPECT_EQ(text.find("alpha.gguf"), std::string::npos) << "no file names";
    EXPECT_EQ(text.find("beta"), std::string::npos) << "no ids";
  }
}

TEST_F(DiagnosticsReports, ABackendThatCannotListCountsNoModels) {
  add_model("alpha.gguf", "qwen2");
  *state_->llm_backend->write_blocking() = std::make_shared<UnlistableBackend>();
  // The model is on disk and active, but its family comes from the listing. When that fails, the
  // id cannot be matched and falls to "other family" like an unknown one.
  set_active("alpha");
  const auto text = dump();
  EXPECT_EQ(line(text, "llm_count"), "0");
  EXPECT_EQ(line(text, "active_llm_family"), "other family");

  *state_->llm_backend->write_blocking() = nullptr;
  // Having no backend at all is also counted as no models, and the command still answers.
  EXPECT_EQ(line(dump(), "llm_count"), "0");
}

TEST_F(DiagnosticsReports, DevicesAreACountAndTheirVersionsOnce) {
  EXPECT_EQ(line(dump(), "paired_count"), "0");
  EXPECT_EQ(line(dump(), "device_schema_versions"), "none");
  // Three devices with two distinct versions: the count keeps all three, while the versions are
  // listed once each in ascending order.
  store_devices({2, 1, 2});
  auto text = dump();
  EXPECT_EQ(line(text, "paired_count"), "3");
  EXPECT_EQ(line(text, "device_schema_versions"), "1, 2");
  EXPECT_EQ(text.find("device-0"), std::string::npos);

  // An unreadable list shows as none; the dump still answers.
  store_->inject({testing::FakeSecretStore::Op::get, {}, storage::StorageError::backend("locked"), -1, false});
  text = dump();
  // The three devices are still stored; the zero comes from the failed read alone.
  EXPECT_EQ(line(text, "paired_count"), "0");
  EXPECT_EQ(line(text, "device_schema_versions"), "none");
}

TEST_F(DiagnosticsReports, ThemeLanguageAndTheFixedLines) {
  // A missing argument and an explicit null count the same, and an empty locale falls back to "en"
  // like a missing one. In the last row the newline comes out as a backslash and an "n", so the
  // forged text stays inside the theme's value.
  struct Case {
    const char* label;
    json args;
    const char* theme;
    const char* language;
  } cases[] = {
      {"nothing given", json::object(), "unknown", "en"},
      {"nulls", {{"theme", nullptr}, {"locale", nullptr}}, "unknown", "en"},
      {"empty locale", {{"theme", "dark"}, {"locale", ""}}, "dark", "en"},
      {"locale given", {{"theme", "light"}, {"locale", "de"}}, "light", "de"},
      {"a newline cannot add a line", {{"theme", "dark\nrecent_errors=forged"}}, "dark\\nrecent_errors=forged", "en"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto text = dump(c.args);
    EXPECT_EQ(line(text, "theme"), c.theme);
    EXPECT_EQ(line(text, "language"), c.language);
    EXPECT_EQ(line(text, "bridge_last_seen"), "never this session");
    EXPECT_EQ(line(text, "bridge_state"), "idle");
    EXPECT_EQ(line(text, "os"), "Linux");
    EXPECT_EQ(line(text, "advanced_sampling_enabled"), "false");
    // Holds for the row with the newline too, where a raw line break would have put a second
    // recent_errors line into the dump.
    EXPECT_EQ(line(text, "recent_errors"), "none");
  }
}

TEST_F(DiagnosticsReports, TheHostLinesComeFromOneProbe) {
  tools_.install("nvidia-smi", "nvidia-one-gpu");
  const auto text = dump();
  EXPECT_EQ(line(text, "gpu"), "NVIDIA GeForce RTX 4060");
  EXPECT_EQ(line(text, "gpu_vendor"), "nvidia");
  EXPECT_EQ(line(text, "vram_total_mb"), "8192");
  // The memory size is the real host's, so it can be checked just for being found.
  EXPECT_NE(line(text, "ram_total_mb"), "0");
  // The second dump loses the card at once, which shows that each dump probes again and keeps no
  // earlier result.
  tools_.remove("nvidia-smi");
  const auto bare = dump();
  EXPECT_EQ(line(bare, "gpu"), "unknown");
  EXPECT_EQ(line(bare, "vram_total_mb"), "0");
}

TEST_F(DiagnosticsReports, PreflightFlagsAreFalseUntilStartUpStoredThem) {
  // The command answers from a stored snapshot and does not probe on its own, hence false at first
  // although the probe below finds both. The raw text is compared, so the order of the keys counts
  // here.
  EXPECT_EQ(call("preflight_report").json, R"({"webview2":false,"vcredist":false})");
  preflight::store_snapshot(preflight::probe());
  EXPECT_EQ(call("preflight_report").json, R"({"webview2":true,"vcredist":true})");
}

TEST_F(DiagnosticsReports, DiskSpaceOfTheDataFolder) {
  const auto answer = ok("disk_space");
  // The total is stable between two calls and can be compared exactly. The free space may change
  // in between, so it is checked just against the total.
  EXPECT_EQ(answer["total_bytes"].get<std::uint64_t>(), disk_space_of(home_.app_data()).total_bytes);
  EXPECT_GT(answer["total_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_LE(answer["free_bytes"].get<std::uint64_t>(), answer["total_bytes"].get<std::uint64_t>());
  // A folder that does not exist gives the default figures, with no error and no fallback to a
  // parent that does exist.
  EXPECT_EQ(disk_space_of(home_.home() / "missing" / "folder"), DiskSpaceInfo{});
}

// The data folder reached through a link onto a small tmpfs: the kernel is asked about the path itself, so
// the link's target disk is reported, not the disk of the link's own folder.
TEST(DiskSpace, AFolderBehindALinkReportsTheDiskItLeadsTo) {
  // Both unshare with CLONE_NEWNS and mount need privileges that an ordinary user lacks, so the
  // test is skipped for one.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  testing::TempDir dir;
  const auto mount_point = dir.path() / "small";
  const auto link = dir.path() / "data";
  fs::create_directories(mount_point);
  fs::create_directory_symlink(mount_point, link);

  const fs::path through_link = link / ".";  // built here: the child only makes system calls
  int pipe_fds[2];
  // The pipe has to exist before the fork so that both processes hold it. The child has its own
  // copy of memory, and the pipe is how its figures come back.
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // One thread here: the namespace and the mount stay with this child.
    DiskSpaceInfo info;
    // The order matters: first a mount namespace of its own, then all mounts in it set to private,
    // so that the tmpfs mounted last does not spread to the host. If a step fails, the later ones
    // are skipped and info keeps its defaults, which the parent's comparison with 4 MiB then
    // rejects.
    if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=4m") == 0) {
      info = disk_space_of(through_link);
    }
    const std::uint64_t figures[2] = {info.free_bytes, info.total_bytes};
    (void)!::write(pipe_fds[1], figures, sizeof figures);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::uint64_t figures[2] = {0, 0};
  // The parent has closed its own write end by now, so a child that dies without writing makes
  // this read return 0 instead of blocking. The 16 bytes fit a single atomic pipe write and arrive
  // in one piece.
  ASSERT_EQ(::read(pipe_fds[0], figures, sizeof figures), static_cast<ssize_t>(sizeof figures));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // size=4m is 4 << 20 = 4194304 bytes.
  EXPECT_EQ(figures[1], 4u << 20) << "the tmpfs behind the link";
  // Nothing has been written to the new tmpfs, so all of it is free.
  EXPECT_EQ(figures[0], 4u << 20);
  // The parent never left its mount namespace, so for it the folder behind the link is still an
  // ordinary one on the original disk.
  EXPECT_NE(disk_space_of(link).total_bytes, 4u << 20) << "outside the namespace the link leads to the old disk";
}

}  // namespace
}  // namespace quorva::ipc::commands::diagnostics
