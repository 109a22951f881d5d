/*
 * Builds what a llama-server child is started with: its argument list, its GPU-visibility
 * variables and the choice of vision projector. The argument builder takes a settings record plus
 * a projector path picked beforehand, lets small helpers check or format single values, and drops
 * a flag whose value fails its check. The chat-template step is the one that touches files while
 * arguments are built, so a start can write beside reading. GPU visibility is worked out
 * separately, from the user's device list and the last hardware probe, and goes to the command's
 * environment instead of its arguments.
 */
#include "llm/server/spawn/argv.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "diagnostics/log.hpp"
#include "diagnostics/text.hpp"
#include "llm/gguf_meta.hpp"
#include "llm/hardware/probe.hpp"
#include "llm/metadata/filename.hpp"
#include "llm/server/scan.hpp"
#include "llm/tool_patch.hpp"

namespace fs = std::filesystem;

namespace quorva::llm::server::spawn::argv {
namespace {

constexpr std::string_view kTarget = "quorva_desktop_lib::llm::server::spawn::argv";

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_ascii_digit);
}

// digits | digits "." digits | "." digits
bool is_split_piece(std::string_view piece) {
  const auto dot = piece.find('.');
  if (dot == std::string_view::npos) return all_digits(piece);
  const auto whole = piece.substr(0, dot);
  const auto frac = piece.substr(dot + 1);
  // The part before the dot may be empty but the part after it may not: "1.5" and ".5" pass, "3."
  // fails. "1.2.3" fails too, because the text after the first dot still holds a dot.
  return (whole.empty() || all_digits(whole)) && all_digits(frac);
}

std::string join_numbers(const std::vector<std::uint64_t>& values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += std::to_string(values[i]);
  }
  return out;
}

}  // namespace

// An unset length gives 4096; a set one is raised to at least 512, so 100 and 0 both become 512.
std::uint32_t context_arg(const RuntimeOverrides& overrides) {
  return overrides.context_length ? std::max(*overrides.context_length, kMinContext) : kDefaultContext;
}

std::optional<std::string> tensor_split_arg(std::string_view text) {
  // One foreign character, such as a minus sign or the "e" of an exponent, rejects the whole text
  // instead of being stripped.
  for (char c : text) {
    if (!is_ascii_digit(c) && c != ',' && c != '.' && !is_blank(c)) return std::nullopt;
  }
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return std::nullopt;
  const auto last = text.find_last_not_of(" \t");
  const std::string_view trimmed = text.substr(first, last - first + 1);
  // Blanks are accepted at the ends but not inside: " 3,1 " becomes "3,1", while "3, 1" is
  // refused.
  if (trimmed.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
  std::string_view rest = trimmed;
  // "3,1" is checked as "3", then "1". An empty piece fails, so "3,,1" is refused, and so is "3,",
  // whose trailing comma leaves an empty last piece.
  while (true) {
    const auto comma = rest.find(',');
    if (!is_split_piece(rest.substr(0, comma))) return std::nullopt;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return std::string(trimmed);
}

std::string float_arg(float value) {
  char buf[128];
  // Without a precision argument to_chars yields the shortest text that reads back the same, and
  // it ignores the locale, so the decimal mark stays a dot. A finite float in fixed notation needs
  // about 50 characters at most, well within the buffer.
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (r.ec != std::errc()) return "0";
  return std::string(buf, r.ptr);
}

std::optional<std::pair<std::string, std::string>> pick_chat_template_flag(const fs::path& model_path) {
  const fs::path tool_template = tool_patch::tool_template_path_for(model_path);
  std::error_code ec;
  // A template file already on disk wins before the GGUF is opened. symlink_status looks at the
  // entry itself and does not follow a link.
  if (fs::exists(fs::symlink_status(tool_template, ec))) {
    return std::pair{std::string("--chat-template-file"), tool_template.native()};
  }

  const auto meta = gguf_meta::read_gguf_metadata(model_path);
  if (meta && meta->chat_template) {
    // When no template file comes back from this call, control falls through to the builtin choice
    // below instead of giving up.
    if (auto written = tool_patch::ensure_tool_template(model_path, *meta->chat_template)) {
      return std::pair{std::string("--chat-template-file"), written->native()};
    }
  }
  if (!meta) {
    log::debug(kTarget, "gguf-meta: failed to read metadata; leaving chat template embedded",
               {{"error", meta.error().text()}});
    return std::nullopt;
  }
  const std::string arch = meta->architecture.value_or("?");
  // Last resort after both file routes: here the flag carries the name of a builtin template, not
  // a path, which is why path_arguments does not collect it.
  if (auto builtin = gguf_meta::pick_chat_template_override(*meta)) {
    log::info(kTarget, "gguf-meta: overriding tool-blind embedded chat template with llama.cpp builtin",
              {{"arch", arch}, {"builtin", *builtin}});
    return std::pair{std::string("--chat-template"), std::string(*builtin)};
  }
  log::info(kTarget, "gguf-meta: embedded chat template kept (tool-aware or no override path)", {{"arch", arch}});
  return std::nullopt;
}

std::vector<std::string> build_spawn_args_with_overrides(const fs::path& model_path,
                                                         const std::optional<fs::path>& mmproj_path,
                                                         const RuntimeOverrides& o, std::uint16_t port) {
  const bool auto_offload = o.gpu_offload_auto.value_or(true);
  // An unset auto switch counts as on, so a layer count takes effect only when auto is explicitly
  // false. With gpu_layers 20, auto unset gives "-ngl 999" and auto false gives "-ngl 20".
  const std::uint32_t layers = (o.gpu_layers && !auto_offload) ? *o.gpu_layers : kAllGpuLayers;

  std::vector<std::string> args = {
      "-m", model_path.native(), "--host",       std::string(kEngineHost), "--port", std::to_string(port),
      "-c", std::to_string(context_arg(o)),      "-ngl", std::to_string(layers), "--jinja",
  };
  // Zero threads is treated like unset: the flag is left out and the server decides.
  if (o.cpu_threads && *o.cpu_threads != 0) {
    args.insert(args.end(), {"--threads", std::to_string(*o.cpu_threads)});
  }
  // A batch size below 32 is left out, not raised to the minimum as a short context length is.
  if (o.eval_batch_size && *o.eval_batch_size >= kMinBatchSize) {
    args.insert(args.end(), {"--batch-size", std::to_string(*o.eval_batch_size)});
  }
  // An empty optional compares unequal to true, so unset and false both add nothing here and on
  // the next line.
  if (o.flash_attention == true) args.insert(args.end(), {"--flash-attn", "on"});
  if (o.keep_in_memory == true) args.emplace_back("--mlock");
  if (o.rope_freq_base) args.insert(args.end(), {"--rope-freq-base", float_arg(*o.rope_freq_base)});
  if (o.rope_freq_scale) args.insert(args.end(), {"--rope-freq-scale", float_arg(*o.rope_freq_scale)});
  if (o.tensor_split) {
    if (auto split = tensor_split_arg(*o.tensor_split)) args.insert(args.end(), {"--tensor-split", *split});
  }
  if (mmproj_path) args.insert(args.end(), {"--mmproj", mmproj_path->native()});
  if (auto flag = pick_chat_template_flag(model_path)) {
    args.push_back(std::move(flag->first));
    args.push_back(std::move(flag->second));
  }
  return args;
}

std::vector<std::string> path_arguments(const std::vector<std::string>& args) {
  std::vector<std::string> paths;
  // The bound i + 1 keeps a flag at the very end, with no value after it, from reading past the
  // list. The inner ++i steps over the value, so a path that happens to look like a flag is not
  // matched as one.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-m" || args[i] == "--mmproj" || args[i] == "--chat-template-file") {
      paths.push_back(diagnostics::text::lossy(args[++i]));
    }
  }
  return paths;
}

EnvChanges gpu_visibility_env(const RuntimeOverrides& overrides, const std::optional<hardware::SystemCaps>& snapshot) {
  // The positions matter: 0, 1 and 2 here are the same numbers used as vendor classes further
  // down.
  const std::string_view names[3] = {kCudaVisible, kHipVisible, kVulkanVisible};
  std::optional<std::string> values[3];
  // Captures by reference, so each return reports the values as they stand at that moment; those
  // still empty tell the child's environment to drop the variable.
  auto result = [&] {
    EnvChanges env;
    for (int i = 0; i < 3; ++i) env.emplace_back(std::string(names[i]), values[i]);
    return env;
  };
  if (!overrides.gpu_devices) return result();

  std::string cleaned;
  // Keeps digits and commas alone, so "0, 2" becomes "0,2".
  for (char c : *overrides.gpu_devices) {
    if (is_ascii_digit(c) || c == ',') cleaned.push_back(c);
  }
  if (std::none_of(cleaned.begin(), cleaned.end(), is_ascii_digit)) return result();

  std::vector<std::uint64_t> requested;
  std::string_view rest = cleaned;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view piece = rest.substr(0, comma);
    std::uint64_t value = 0;
    // Empty pieces, as in "0,,2", are skipped, and so is a number too large for 64 bits. If that
    // leaves nothing, the result is the same as for no device list.
    if (!piece.empty()) {
      const auto r = std::from_chars(piece.data(), piece.data() + piece.size(), value);
      if (r.ec == std::errc() && r.ptr == piece.data() + piece.size()) requested.push_back(value);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (requested.empty()) return result();

  // Before the first probe the vendor behind an index is unknown, so all three variables receive
  // the same cleaned list.
  if (!snapshot) {
    for (auto& v : values) v = cleaned;
    log::info(kTarget, "pinned GPU visibility (cold start, vendor-aliased)", {{"devices", cleaned}});
    return result();
  }

  // Each class numbers its own GPUs from 0, in list order.
  std::vector<std::pair<int, std::uint64_t>> class_of;
  std::uint64_t counts[3] = {0, 0, 0};
  for (const auto& gpu : snapshot->gpus) {
    // For a probe listing nvidia, amd, nvidia, class_of becomes (0,0), (1,0), (0,1): the third GPU
    // overall is number 1 among the nvidia ones.
    const int cls = gpu.vendor == "nvidia" ? 0 : gpu.vendor == "amd" ? 1 : 2;
    class_of.emplace_back(cls, counts[cls]++);
  }
  std::vector<std::uint64_t> lists[3];
  for (std::uint64_t index : requested) {
    // An index beyond the probed list is ignored. With the three GPUs above, a request of "2,1,7"
    // gives CUDA "1" and HIP "0", and the 7 vanishes. Order and duplicates of the request are
    // kept.
    if (index >= class_of.size()) continue;
    const auto& [cls, ordinal] = class_of[static_cast<std::size_t>(index)];
    lists[cls].push_back(ordinal);
  }
  for (int i = 0; i < 3; ++i) {
    // A class nobody asked for stays empty, so its variable is removed rather than set to an empty
    // list.
    if (!lists[i].empty()) values[i] = join_numbers(lists[i]);
  }
  log::info(kTarget, "pinned GPU visibility (vendor-aware)",
            {{"global", cleaned},
             {"nvidia", join_numbers(lists[0])},
             {"amd", join_numbers(lists[1])},
             {"vulkan", join_numbers(lists[2])}});
  return result();
}

void apply_gpu_visibility_env(runtime::process::Command& command, const RuntimeOverrides& overrides) {
  for (auto& change : gpu_visibility_env(overrides, hardware::latest_snapshot())) {
    command.env.push_back(std::move(change));
  }
}

std::optional<fs::path> sanitized_sidecar_mmproj(const fs::path& model_path,
                                                 const std::optional<sidecar::ModelSidecar>& sidecar) {
  if (!sidecar || !sidecar->mmproj_path) return std::nullopt;
  const fs::path& recorded = *sidecar->mmproj_path;
  std::error_code ec;
  (void)fs::status(recorded, ec);
  // A recorded file that cannot be reached is dropped silently, while one that exists but belongs
  // to another model is logged below.
  if (ec) return std::nullopt;
  if (scan::mmproj_matches_model(model_path, recorded)) return recorded;
  log::warn(kTarget, "spawn: ignoring sidecar mmproj_path that does not pair with the base GGUF");
  return std::nullopt;
}

std::optional<fs::path> autodetect_sibling_mmproj(const fs::path& model_path) {
  const fs::path folder = model_path.parent_path();
  // A bare file name has no parent part, so there is no folder to search.
  if (folder.empty()) return std::nullopt;
  std::vector<fs::path> candidates;
  for (const auto& entry : sidecar::list_dir(folder)) {
    if (scan::is_launch_mmproj_candidate(model_path, entry)) candidates.push_back(entry);
  }
  if (candidates.empty()) return std::nullopt;
  // Sorting makes the pick independent of the order in which the directory is listed.
  std::sort(candidates.begin(), candidates.end());
  // Lowercasing lets "F16" match. Of "mmproj-a-q8.gguf" and "mmproj-b-F16.gguf" the second is
  // taken; without such a name the first in order would be.
  auto chosen = std::find_if(candidates.begin(), candidates.end(), [](const fs::path& p) {
    const std::string name = metadata::filename::ascii_lower(p.filename().native());
    return name.find("f16") != std::string::npos || name.find("f32") != std::string::npos ||
           name.find("bf16") != std::string::npos;
  });
  const fs::path pick = chosen != candidates.end() ? *chosen : candidates.front();
  log::info(kTarget, "mmproj autodetected from sibling file", {{"path", pick}});
  return pick;
}

std::optional<fs::path> choose_mmproj(const fs::path& model_path, const std::optional<sidecar::ModelSidecar>& sidecar) {
  // A sidecar entry that is missing, unreachable or mismatched does not end the search; the
  // siblings are tried next.
  if (auto recorded = sanitized_sidecar_mmproj(model_path, sidecar)) return recorded;
  return autodetect_sibling_mmproj(model_path);
}

}  // namespace quorva::llm::server::spawn::argv
