// The llama-server command line, its GPU-visibility environment, the projector choice and the merge of
// the launch settings.

#include <gtest/gtest.h>

#include "config/settings.hpp"
#include "diagnostics/text.hpp"
#include "llm/server/model_files_fixture.hpp"
#include "llm/server/scan.hpp"
#include "llm/server/spawn.hpp"
#include "llm/server/spawn/argv.hpp"
#include "llm/server/spawn/overrides.hpp"
#include "llm/tool_patch.hpp"
#include "support/log_capture.hpp"

namespace quorva::llm::server::spawn {
namespace {

namespace fs = std::filesystem;
using testing::write_file;
using Args = std::vector<std::string>;

// The tests patch this list by position: index 1 is the model path, 5 the port, 7 the context and
// 9 the GPU layers. Adding or moving an entry here shifts those slots, so head() and the tests
// that write expected[5] have to follow.
const Args kHead = {"-m", "", "--host", "127.0.0.1", "--port", "11435", "-c", "4096", "-ngl", "999", "--jinja"};

// The fixed head for `model` with "-c" and "-ngl" given.
Args head(const fs::path& model, std::string ctx = "4096", std::string ngl = "999") {
  // Works on a copy, so kHead keeps its empty model slot and default values for the next case.
  Args a = kHead;
  a[1] = model.string();
  a[7] = std::move(ctx);
  a[9] = std::move(ngl);
  return a;
}

// Takes the left side by value and appends to that copy, so an expected list reads as the head
// plus its extra flags, in the order the builder must emit them.
Args operator+(Args a, const Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The projector and sidecar tests rely on the fixture's two model directories: a projector in
// dir_a_ is a sibling of the model, one in dir_b_ is not.
class LaunchArgs : public testing::ModelFilesTest {
 protected:
  // A file whose header cannot be read: no chat-template flag is added for it.
  fs::path plain_model(const std::string& name = "plain-7b-Q4_K_M.gguf") { return model(dir_a_, name, "not a gguf"); }

  // An empty tpl leaves the template key out of the header altogether, which is how the "no
  // template at all" case is built.
  static std::string gguf_with_template(const std::string& arch, const std::string& tpl) {
    testing::gguf::Writer w;
    w.kv("general.architecture", testing::gguf::str(arch));
    if (!tpl.empty()) w.kv("tokenizer.chat_template", testing::gguf::str(tpl));
    return w.bytes();
  }
};

// Whole argument lists are compared, so a flag that is missing, extra or out of place fails the
// case, not just one with a wrong value.
TEST_F(LaunchArgs, OverridesBecomeFlagsInTheirFixedOrder) {
  const fs::path m = plain_model();
  struct Case {
    const char* what;
    RuntimeOverrides o;
    Args expected;
  };
  // Starts each case from a fresh RuntimeOverrides, so only the fields named in that row are set
  // and the rest stay unset.
  auto with = [](auto set) {
    RuntimeOverrides o;
    set(o);
    return o;
  };
  // Three kinds of limit meet in this table. A context below 512 is raised, so 100 becomes 512
  // while 513 passes unchanged; a batch below 32 is dropped, so 31 gives no flag at all. A layer
  // count is used only when automatic offload is explicitly false: with it unset or true, 20
  // layers still give "-ngl 999".
  const std::vector<Case> cases = {
      {"nothing set", {}, head(m)},
      {"context below the floor", with([](auto& o) { o.context_length = 100; }), head(m, "512")},
      {"context at the floor", with([](auto& o) { o.context_length = 512; }), head(m, "512")},
      {"context above the floor", with([](auto& o) { o.context_length = 513; }), head(m, "513")},
      {"layers with automatic offload unset", with([](auto& o) { o.gpu_layers = 20; }), head(m)},
      {"layers with automatic offload on", with([](auto& o) { o.gpu_layers = 20, o.gpu_offload_auto = true; }), head(m)},
      {"layers with automatic offload off", with([](auto& o) { o.gpu_layers = 20, o.gpu_offload_auto = false; }),
       head(m, "4096", "20")},
      {"offload off without layers", with([](auto& o) { o.gpu_offload_auto = false; }), head(m)},
      {"zero threads", with([](auto& o) { o.cpu_threads = 0; }), head(m)},
      {"threads", with([](auto& o) { o.cpu_threads = 6; }), head(m) + Args{"--threads", "6"}},
      {"batch below 32", with([](auto& o) { o.eval_batch_size = 31; }), head(m)},
      {"batch at 32", with([](auto& o) { o.eval_batch_size = 32; }), head(m) + Args{"--batch-size", "32"}},
      {"false switches", with([](auto& o) { o.flash_attention = false, o.keep_in_memory = false; }), head(m)},
      {"true switches", with([](auto& o) { o.flash_attention = true, o.keep_in_memory = true; }),
       head(m) + Args{"--flash-attn", "on", "--mlock"}},
      {"rope values", with([](auto& o) { o.rope_freq_base = 10000.0f, o.rope_freq_scale = 0.5f; }),
       head(m) + Args{"--rope-freq-base", "10000", "--rope-freq-scale", "0.5"}},
      {"large rope base", with([](auto& o) { o.rope_freq_base = 1000000.0f; }),
       head(m) + Args{"--rope-freq-base", "1000000"}},
      {"no argument for slots and kv", with([](auto& o) { o.max_concurrent = 4, o.unified_kv_cache = true; }), head(m)},
      {"everything, in order",
       with([](auto& o) {
         // Sets everything that has a flag, to pin the order of the flags against each other. The
         // float 0.1f must come out as "0.1", without the digits its binary value would add, just
         // as the large rope base above must not turn into exponent form.
         o.context_length = 8192, o.gpu_layers = 10, o.gpu_offload_auto = false, o.cpu_threads = 8,
         o.eval_batch_size = 512, o.flash_attention = true, o.keep_in_memory = true, o.rope_freq_base = 0.1f,
         o.rope_freq_scale = 2.0f, o.tensor_split = "3,1";
       }),
       head(m, "8192", "10") + Args{"--threads", "8", "--batch-size", "512", "--flash-attn", "on", "--mlock",
                                    "--rope-freq-base", "0.1", "--rope-freq-scale", "2", "--tensor-split", "3,1"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(argv::build_spawn_args_with_overrides(m, std::nullopt, c.o), c.expected) << c.what;
  }
}

// Blanks around the whole text are trimmed, but a blank inside it rejects the text: " 1,1 " gives
// "1,1" and "1, 1" gives nothing. A number may start with its point but not end with it, so ".5"
// passes and "1." does not. One bad entry drops the whole list, never just that entry.
TEST_F(LaunchArgs, TensorSplitPassesOnlyAPlainNumberList) {
  struct Case {
    // An arg of nullopt means the text is refused and no flag may be built from it.
    const char* text;
    std::optional<std::string> arg;
  } cases[] = {
      {"3,1", "3,1"},         {"0.5,0.5", "0.5,0.5"}, {".5,1", ".5,1"},    {" 1,1 ", "1,1"},
      {"\t2\t", "2"},         {"1, 1", std::nullopt}, {"1;1", std::nullopt}, {"1,a", std::nullopt},
      {"", std::nullopt},     {"   ", std::nullopt},  {"3,", std::nullopt},  {",3", std::nullopt},
      {"3,,1", std::nullopt}, {"1.", std::nullopt},   {"1.2.3", std::nullopt}, {".", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(argv::tensor_split_arg(c.text), c.arg) << '"' << c.text << '"';

  // The same refusal seen through the builder: a malformed split leaves the plain head, with no
  // dangling "--tensor-split" and no error.
  const fs::path m = plain_model();
  RuntimeOverrides o;
  o.tensor_split = "3,";
  EXPECT_EQ(argv::build_spawn_args_with_overrides(m, std::nullopt, o), head(m));
}

TEST_F(LaunchArgs, ProjectorPathAndPortFollowTheHead) {
  const fs::path m = plain_model();
  const fs::path proj = dir_a_ / "mmproj-plain-7b-f16.gguf";
  // The other builder tests leave the port out and get the head's 11435; here it is passed and
  // must replace index 5 in place, with the projector pair coming straight after "--jinja".
  auto args = argv::build_spawn_args_with_overrides(m, proj, {}, 40123);
  Args expected = head(m) + Args{"--mmproj", proj.string()};
  expected[5] = "40123";
  EXPECT_EQ(args, expected);
}

TEST_F(LaunchArgs, ChatTemplateFlagComesLastAndFollowsTheModelsTemplate) {
  // Must exist before the calls below, since the choice of template is also checked through the
  // fields it logs.
  testing::LogCapture logs;
  // A tool template already beside the model wins, whatever the header says.
  const fs::path with_file = model(dir_a_, "filed-Q4_K_M.gguf", "not a gguf");
  // Written at the path tool_template_path_for gives, because that is where the flag choice looks
  // for an existing template.
  write_file(tool_patch::tool_template_path_for(with_file), "{{ messages }}");
  RuntimeOverrides o;
  o.context_length = 8192;
  o.cpu_threads = 6;
  // The unreadable header would give no template flag by itself, so this one can only come from
  // the file beside the model. It has to follow "--threads", after the flags made from overrides.
  const Args expected = head(with_file, "8192") + Args{"--threads", "6", "--chat-template-file",
                                                      tool_patch::tool_template_path_for(with_file).string()};
  EXPECT_EQ(argv::build_spawn_args_with_overrides(with_file, std::nullopt, o), expected);

  // A tool-blind ChatML template gets a tool-aware file written beside the model.
  const fs::path chatml = model(dir_a_, "chatml-Q4_K_M.gguf",
                                gguf_with_template("qwen2", "{% for m in messages %}<|im_start|>{{ m.content }}<|im_end|>{% endfor %}"));
  const std::pair<std::string, std::string> file_flag("--chat-template-file",
                                                      tool_patch::tool_template_path_for(chatml).string());
  EXPECT_EQ(argv::pick_chat_template_flag(chatml), file_flag);
  // Choosing the flag has a side effect: the file it names is created by the call, so the server
  // finds it when it starts.
  EXPECT_TRUE(fs::exists(tool_patch::tool_template_path_for(chatml)));

  // A template of no known prompt format on a Qwen model: the built-in ChatML.
  const fs::path odd = model(dir_a_, "odd-Q4_K_M.gguf", gguf_with_template("qwen2", "{{ messages[0].content }}"));
  const std::pair<std::string, std::string> builtin_flag("--chat-template", "chatml");
  EXPECT_EQ(argv::pick_chat_template_flag(odd), builtin_flag);
  EXPECT_EQ(logs.field_of("gguf-meta: overriding tool-blind embedded chat template with llama.cpp builtin", "builtin"),
            "chatml");

  // No template at all: the embedded one (none) is kept.
  const fs::path bare = model(dir_a_, "bare-Q4_K_M.gguf", gguf_with_template("llama", ""));
  EXPECT_EQ(argv::pick_chat_template_flag(bare), std::nullopt);
  EXPECT_EQ(logs.field_of("gguf-meta: embedded chat template kept (tool-aware or no override path)", "arch"), "llama");

  // A model file that does not exist gives no flag rather than an error.
  EXPECT_EQ(argv::pick_chat_template_flag(dir_a_ / "missing-Q4.gguf"), std::nullopt);
}

// A global index counts all the GPUs in the snapshot, while each vendor's variable counts only its
// own. Here 0 and 2 are NVIDIA ordinals 0 and 1, 1 is AMD ordinal 0, and 3 is Intel ordinal 0,
// which goes to the Vulkan variable.
TEST_F(LaunchArgs, GpuVisibilityMapsGlobalIndexesToVendorOrdinals) {
  hardware::SystemCaps snapshot;
  for (const char* vendor : {"nvidia", "amd", "nvidia", "intel"}) {
    hardware::GpuDevice gpu;
    gpu.vendor = vendor;
    snapshot.gpus.push_back(gpu);
  }
  using Env = argv::EnvChanges;
  // All three variables are listed in each result, even when no GPU is chosen. An entry without a
  // value is a change too: the serve-command test below reads it as the removal of that variable.
  auto env = [](std::optional<std::string> cuda, std::optional<std::string> hip, std::optional<std::string> vk) {
    return Env{{"CUDA_VISIBLE_DEVICES", cuda}, {"HIP_VISIBLE_DEVICES", hip}, {"GGML_VK_VISIBLE_DEVICES", vk}};
  };
  const Env none = env(std::nullopt, std::nullopt, std::nullopt);
  // Traced for "3,0,2,0": 3 gives Vulkan "0", then 0, 2 and 0 give CUDA "0,1,0", so order and
  // duplicates survive. Empty, unknown and oversized entries are skipped, and letters around a
  // number are ignored.
  struct Case {
    std::optional<std::string> devices;
    // Cold means that no GPU snapshot is passed. There is then nothing to map by, so the text,
    // stripped of its letters, goes to all three variables as it stands: "0,,1" keeps its empty
    // entry here, while the mapped case drops it.
    bool cold;
    Env expected;
  } cases[] = {
      {std::nullopt, false, none},
      {"", false, none},
      {"GPUs", false, none},
      {" 2, 1", false, env("1", "0", std::nullopt)},
      {"GPU0", false, env("0", std::nullopt, std::nullopt)},
      {"3,0,2,0", false, env("0,1,0", std::nullopt, "0")},
      {"0,,1", false, env("0", "0", std::nullopt)},
      {"9", false, none},
      {"99999999999999999999999", false, none},  // beyond a machine word: skipped
      {"0,,1", true, env("0,,1", "0,,1", "0,,1")},
      {"GPU0", true, env("0", "0", "0")},
      {"x", true, none},
  };
  for (const auto& c : cases) {
    RuntimeOverrides o;
    o.gpu_devices = c.devices;
    EXPECT_EQ(argv::gpu_visibility_env(o, c.cold ? std::nullopt : std::optional(snapshot)), c.expected)
        << c.devices.value_or("<unset>") << (c.cold ? " (cold)" : "");
  }

  // Two vendors interleaved: each counts its own GPUs.
  hardware::SystemCaps three;
  for (const char* vendor : {"nvidia", "amd", "nvidia"}) {
    hardware::GpuDevice gpu;
    gpu.vendor = vendor;
    three.gpus.push_back(gpu);
  }
  RuntimeOverrides o;
  o.gpu_devices = " 2, 1";
  // Global 2 is the second NVIDIA GPU, hence "1", and global 1 is the first AMD one, hence "0".
  // Passing the global numbers through would name devices those vendors do not have.
  EXPECT_EQ(argv::gpu_visibility_env(o, three), env("1", "0", std::nullopt));
}

TEST_F(LaunchArgs, ProjectorComesFromASoundSidecarElseTheBestSibling) {
  testing::LogCapture logs;
  const fs::path m = model(dir_a_, "vision-7b-Q4_K_M.gguf");
  // With neither a record nor a sibling there is no projector, and that is a valid result, not a
  // failure.
  EXPECT_EQ(argv::choose_mmproj(m, std::nullopt), std::nullopt);

  model(dir_a_, "mmproj-vision-7b-q8_0.gguf");
  model(dir_a_, "mmproj-vision-7b-F16.gguf");
  // This is the fallback the recorded paths below are measured against: without a record, F16 is
  // chosen over q8_0.
  EXPECT_EQ(argv::autodetect_sibling_mmproj(m), dir_a_ / "mmproj-vision-7b-F16.gguf");

  // A recorded projector that pairs wins; one that belongs to another model is ignored with a warning.
  const fs::path other = model(dir_b_, "mmproj-another-model-f16.gguf");
  // The record names the q8_0 file, which autodetection would not have picked, so this result
  // shows that the record was used.
  EXPECT_EQ(argv::choose_mmproj(m, record("vision", dir_a_ / "mmproj-vision-7b-q8_0.gguf")),
            dir_a_ / "mmproj-vision-7b-q8_0.gguf");
  EXPECT_EQ(argv::choose_mmproj(m, record("vision", other)), dir_a_ / "mmproj-vision-7b-F16.gguf");
  EXPECT_TRUE(logs.has("spawn: ignoring sidecar mmproj_path that does not pair with the base GGUF"));
  // Drops the warning from the mismatch above; otherwise the check that no warning was logged
  // would find the old one.
  logs.clear();
  // A recorded path that is gone is dropped without a word.
  EXPECT_EQ(argv::sanitized_sidecar_mmproj(m, record("vision", dir_a_ / "mmproj-vision-7b-gone.gguf")), std::nullopt);
  EXPECT_FALSE(logs.has("spawn: ignoring sidecar mmproj_path that does not pair with the base GGUF"));
}

// With two quantized names, or with f32 against f16, the earlier name wins; f16 gets no preference
// over f32. The last row is where name order gives way: a bf16 projector is taken over a q8 one
// that sorts before it.
TEST_F(LaunchArgs, SiblingChoiceIsDecidedByNameOrderFirst) {
  struct Case {
    std::vector<const char*> files;
    const char* chosen;
  } cases[] = {
      {{"mmproj-gemma-3-4b-it-a-q8.gguf", "mmproj-gemma-3-4b-it-b-q4.gguf"}, "mmproj-gemma-3-4b-it-a-q8.gguf"},
      {{"mmproj-gemma-3-4b-it-a-f32.gguf", "mmproj-gemma-3-4b-it-b-f16.gguf"}, "mmproj-gemma-3-4b-it-a-f32.gguf"},
      {{"mmproj-gemma-3-4b-it-a-q8.gguf", "mmproj-gemma-3-4b-it-b-bf16.gguf"}, "mmproj-gemma-3-4b-it-b-bf16.gguf"},
  };
  for (const auto& c : cases) {
    // A new directory for each row, since projectors left from an earlier row would count as
    // siblings too.
    testing::TempDir dir;
    const fs::path m = model(dir.path(), "gemma-3-4b-it-Q4_K_M.gguf");
    for (const char* f : c.files) model(dir.path(), f);
    EXPECT_EQ(argv::autodetect_sibling_mmproj(m), dir.path() / c.chosen);
  }
}

TEST_F(LaunchArgs, MergeLaysTheModelsRecordOverTheSettings) {
  RuntimeOverrides base;
  base.context_length = 8192;
  base.flash_attention = true;
  base.tensor_split = " 1,1 ";
  base.gpu_devices = "0";

  // An overlay with nothing set must leave the base equal in all its fields, so a model without
  // its own settings runs on the global ones.
  EXPECT_EQ(overrides::merge_overrides(base, {}), base);
  RuntimeOverrides overlay;
  overlay.context_length = 2048;
  // An explicit false is a set value and must replace the base's true. A merge that tested the
  // value instead of its presence would lose it.
  overlay.flash_attention = false;
  overlay.tensor_split = "   ";
  const auto merged = overrides::merge_overrides(base, overlay);
  EXPECT_EQ(merged.context_length, 2048u);
  EXPECT_EQ(merged.flash_attention, false);
  EXPECT_EQ(merged.tensor_split, std::nullopt);  // a blank overlay text clears the base's
  // The overlay never set this field, so the base's value stays; only a text that is set but blank
  // clears it.
  EXPECT_EQ(merged.gpu_devices, "0");
  EXPECT_EQ(overrides::merge_overrides(base, {}).tensor_split, " 1,1 ");  // kept untrimmed

  RuntimeOverrides tiny;
  tiny.context_length = 256;
  // The overlay wins over the base, the floor applies to the winner, and the default comes last:
  // 256 over 8192 gives 512, not 8192, and nothing set gives 4096.
  EXPECT_EQ(overrides::resolve_effective_ctx(base, std::nullopt), 8192u);
  EXPECT_EQ(overrides::resolve_effective_ctx(base, overlay), 2048u);
  EXPECT_EQ(overrides::resolve_effective_ctx(base, tiny), 512u);
  EXPECT_EQ(overrides::resolve_effective_ctx({}, std::nullopt), 4096u);
}

TEST_F(LaunchArgs, OnlyFieldsThatReachTheServerChangeItsArguments) {
  auto with = [](auto set) {
    RuntimeOverrides o;
    set(o);
    return o;
  };
  // The question is whether a field is set, not whether it alters the command line: an automatic
  // offload of true and a keep_in_memory of false count as changes, although the builder adds no
  // flag for either. Blank texts count as unset.
  EXPECT_FALSE(overrides::changes_spawn_args({}));
  EXPECT_FALSE(overrides::changes_spawn_args(with([](auto& o) { o.max_concurrent = 4; })));
  EXPECT_FALSE(overrides::changes_spawn_args(with([](auto& o) { o.unified_kv_cache = true; })));
  EXPECT_FALSE(overrides::changes_spawn_args(with([](auto& o) { o.gpu_devices = ""; })));
  EXPECT_FALSE(overrides::changes_spawn_args(with([](auto& o) { o.gpu_devices = " "; })));
  EXPECT_FALSE(overrides::changes_spawn_args(with([](auto& o) { o.tensor_split = "\t"; })));
  EXPECT_TRUE(overrides::changes_spawn_args(with([](auto& o) { o.gpu_offload_auto = true; })));
  EXPECT_TRUE(overrides::changes_spawn_args(with([](auto& o) { o.keep_in_memory = false; })));
  EXPECT_TRUE(overrides::changes_spawn_args(with([](auto& o) { o.rope_freq_scale = 1.0f; })));
  // The device list counts although it travels in the environment and not in the argument list.
  EXPECT_TRUE(overrides::changes_spawn_args(with([](auto& o) { o.gpu_devices = "1"; })));
}

TEST_F(LaunchArgs, EffectiveContextReadsSettingsAndSidecarAfresh) {
  const fs::path m = plain_model();
  EXPECT_EQ(overrides::effective_running_ctx(config::load().active_runtime_config, m), 4096u);

  auto settings = config::load();
  settings.active_runtime_config.context_length = 8192;
  // Stops here if the save fails, because the load below would then read the old settings and the
  // mismatch would point at the wrong code.
  ASSERT_TRUE(config::save(settings));
  EXPECT_EQ(overrides::effective_running_ctx(config::load().active_runtime_config, m), 8192u);

  auto rec = record("plain");
  // The overrides are an optional inside the record and must be given a value before the next line
  // reaches through it.
  rec.runtime_overrides = RuntimeOverrides{};
  rec.runtime_overrides->context_length = 2048;
  sidecar(m, rec);
  // The saved settings still say 8192, so 2048 shows that the model's sidecar is read on this call
  // and laid over them.
  EXPECT_EQ(overrides::effective_running_ctx(config::load().active_runtime_config, m), 2048u);
}

// Each input carries a value that should lose: the settings' 8192 against the sidecar's 2048, and
// the recorded projector of another model against the sibling.
TEST_F(LaunchArgs, ServeCommandMergesSettingsSidecarAndProjector) {
  const fs::path m = model(dir_a_, "vision-7b-Q4_K_M.gguf", "not a gguf");
  const fs::path sibling = model(dir_a_, "mmproj-vision-7b-f16.gguf");
  const fs::path foreign = model(dir_b_, "mmproj-elsewhere-f16.gguf");
  const fs::path program = home_.home() / "llama-server";
  // An empty file is enough, as the command is only built here and not run; the program just has
  // to exist, which the last case shows from the other side.
  write_file(program, "");

  auto settings = config::load();
  settings.active_runtime_config.context_length = 8192;
  settings.active_runtime_config.gpu_devices = "0";
  ASSERT_TRUE(config::save(settings));
  auto rec = record("vision", foreign);
  rec.runtime_overrides = RuntimeOverrides{};
  rec.runtime_overrides->context_length = 2048;
  sidecar(m, rec);

  EngineEndpoints endpoints;
  endpoints.port = 40999;
  auto command = serve_command(m, program, config::load().active_runtime_config, endpoints);
  ASSERT_TRUE(command);
  EXPECT_EQ(command->program, program);
  Args expected = head(m, "2048") + Args{"--mmproj", sibling.string()};
  // The port comes from the endpoints, not from the settings or the sidecar, and lands in the
  // head's port slot.
  expected[5] = "40999";
  EXPECT_EQ(command->args, expected);

  // The GPU variables are always named; the llama variables the program would read are removed.
  testing::ScopedEnv arg("LLAMA_ARG_CTX_SIZE", "16");
  testing::ScopedEnv key("LLAMA_API_KEY", "secret");
  // Built again because the two variables were set after the first command; their removal can only
  // show in a command made while they exist.
  command = serve_command(m, program, config::load().active_runtime_config, endpoints);
  ASSERT_TRUE(command);
  // True only for a variable that is listed without a value. One that is not listed at all gives
  // false, since the server would then still inherit it.
  auto removed = [&](const std::string& name) {
    for (const auto& [n, v] : command->env)
      if (n == name) return !v.has_value();
    return false;
  };
  EXPECT_TRUE(removed("LLAMA_ARG_CTX_SIZE"));
  EXPECT_TRUE(removed("LLAMA_API_KEY"));
  // Checks the name alone, as the value depends on a GPU snapshot that this test does not set up.
  bool has_cuda = false;
  for (const auto& [n, v] : command->env) has_cuda = has_cuda || n == "CUDA_VISIBLE_DEVICES";
  EXPECT_TRUE(has_cuda);

  auto missing = serve_command(m, home_.home() / "no-such-program", config::load().active_runtime_config, endpoints);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, SpawnError::Kind::not_found);
  EXPECT_EQ(missing.error().text(), "program not found: " + (home_.home() / "no-such-program").string());
}

// Whatever bytes a file name holds, the server is handed exactly those bytes; the list names the model by its
// lossy stem (the id, unchanged) and shows its names with the controls that would hide or reorder text
// replaced. The standard-error capture is told the lossy form, the one the server's text is read in.
TEST_F(LaunchArgs, AFileNameReachesTheServerAsItsBytesAndIsShownWithoutControls) {
  // Undecodable bytes and hidden controls both appear as this character, but not in the same
  // places: in the id only the bad bytes are replaced, in the shown names the controls are as
  // well.
  const std::string fffd = "\uFFFD";
  struct Case {
    std::string file;
    // When this is empty the shown name is made from the file name, with the quantization moved
    // into brackets; otherwise the header's name is shown, cleaned of controls but not reshaped.
    std::string header_name;  // general.name, when the header has one
    std::string id;
    std::string name;
    std::string file_name;
  } cases[] = {
      {"plain-7b-Q4_K_M.gguf", "", "plain-7b-Q4_K_M", "Plain 7B (Q4_K_M)", "plain-7b-Q4_K_M.gguf"},
      {"with spaces-Q8_0.gguf", "", "with spaces-Q8_0", "With spaces (Q8_0)", "with spaces-Q8_0.gguf"},
      {"old-\xff\xfe-q4_0.gguf", "", "old-" + fffd + fffd + "-q4_0", "Old " + fffd + fffd + " (Q4_0)",
       "old-" + fffd + fffd + "-q4_0.gguf"},
      // The id keeps the override (a phone or the window still names the model by it); nothing shown does.
      {"rtl-\u202egnp.exe.gguf", "", "rtl-\u202egnp.exe", "Rtl " + fffd + "gnp Exe", "rtl-" + fffd + "gnp.exe.gguf"},
      {"bell-\x07-q4_0.gguf", "", "bell-\x07-q4_0", "Bell " + fffd + " (Q4_0)", "bell-" + fffd + "-q4_0.gguf"},
      {"named-q4_0.gguf", "\u202eevil\u202c name", "named-q4_0", fffd + "evil" + fffd + " name", "named-q4_0.gguf"},
  };
  const fs::path program = home_.home() / "llama-server";
  write_file(program, "");
  // Numbers a directory for each case, so that the scan below finds exactly one model and
  // listed[0] is the one under test.
  int n = 0;
  for (const auto& c : cases) {
    // The file name is escaped because some rows hold raw bytes or controls that would garble the
    // failure message.
    SCOPED_TRACE(diagnostics::text::escape(c.file));
    const fs::path dir = home_.home() / ("table-" + std::to_string(n++));
    const fs::path m = model(dir, c.file, testing::gguf_bytes("llama", c.header_name));

    auto command = serve_command(m, program, config::load().active_runtime_config, EngineEndpoints{});
    ASSERT_TRUE(command);
    ASSERT_GE(command->args.size(), 2u);
    EXPECT_EQ(command->args[1], m.native()) << "the bytes on disk, not a lossy copy";
    // The same path in its lossy form: for "old-\xff\xfe" the argument keeps the two raw bytes,
    // while this list has two replacement characters.
    EXPECT_EQ(argv::path_arguments(command->args).front(), diagnostics::text::lossy(m.native()));

    const auto listed = scan::scan_models_dirs({dir}, std::nullopt);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, c.id);
    EXPECT_EQ(listed[0].name, c.name);
    EXPECT_EQ(listed[0].file_name, c.file_name);
    // The active model is looked up by id. In the "rtl-" row the id still holds the control that
    // the name has lost, so a match by shown name would find nothing.
    const auto phone = scan::phone_model_entries(listed, c.id);
    EXPECT_EQ(phone[0]["name"], c.name);
    EXPECT_TRUE(phone[0]["active"].get<bool>()) << "the id chooses the model";
  }
}

TEST(SmokeBody, KeysInByteOrderAndTheModelStem) {
  // The body is compared as text, so key order and spacing count. The model is the file name
  // without its directory and last extension, and a name without an extension is used whole.
  EXPECT_EQ(smoke_chat_body("/m/Qwen2-7B-Q4_K_M.gguf"),
            R"({"max_tokens":1,"messages":[{"content":".","role":"user"}],"model":"Qwen2-7B-Q4_K_M","stream":false})");
  EXPECT_EQ(smoke_chat_body("/m/noext"),
            R"({"max_tokens":1,"messages":[{"content":".","role":"user"}],"model":"noext","stream":false})");
}

}  // namespace
}  // namespace quorva::llm::server::spawn
