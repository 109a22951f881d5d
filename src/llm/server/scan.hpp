#pragma once
// The list of installed language models, built by walking the model directories. Not read-only: on the way
// it clears a sidecar's projector that is gone or belongs to another model, and records a projector found
// beside a model that has none (creating the sidecar when needed).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "llm/model_info.hpp"
#include "llm/server/sidecar.hpp"

namespace quorva::llm::server::scan {

// A model file's stem up to the first quantisation or precision marker ("-q4", ".Q8", "-f16", "_q5", ...,
// searched in ASCII lower case), in its own letter case, without trailing "-", "." and "_".
std::string base_name(std::string_view stem);

// Whether a projector file belongs to a model file: the model's base name (its stem up to the first
// quantisation or precision marker) inside the projector's name, or a generic projector ("mmproj-f16.gguf")
// in a directory holding exactly one other GGUF file.
bool mmproj_matches_model(const std::filesystem::path& model_path, const std::filesystem::path& mmproj_path);

// The projector chosen for a model from the model's own directory: the matching "mmproj*" GGUF file with
// the smallest name in byte order.
std::optional<std::filesystem::path> detect_mmproj_sibling(const std::filesystem::path& model_path);

// The server launch's test of one directory entry: a regular file (links followed) whose UTF-8 name starts
// with "mmproj" and ends with ".gguf" in any case, and that matches the model.
bool is_launch_mmproj_candidate(const std::filesystem::path& model_path, const std::filesystem::path& entry);

// One model file as the list shows it, with the sidecar the scan settled on for it: its name is the user's
// label, else the model's whole name from its header, else one built from the file's stem.
ModelInfo describe_model(const std::filesystem::path& model_path, const std::optional<sidecar::ModelSidecar>& sc,
                         const std::optional<std::string>& active_id = std::nullopt);

// The places' model directories, scanned.
std::vector<ModelInfo> scan_models(const sidecar::ModelPlaces& places,
                                   const std::optional<std::string>& active_id = std::nullopt);

// Exactly the given directories, in order; within a directory, listing order. A model whose sidecar id or
// stem was already listed is left out. "active" marks the model whose listed id equals `active_id`.
std::vector<ModelInfo> scan_models_dirs(const std::vector<std::filesystem::path>& dirs,
                                        const std::optional<std::string>& active_id = std::nullopt);

// What phones receive for each listed model: key-sorted objects with "id", "name", "family",
// "parameters_billions", "context_window", "quantization", "size_bytes", and "active" and "is_active" both
// true exactly for the model whose listed id equals `active_id`; "incomplete" true only for a file cut short,
// "unreadable" true only for a file whose header cannot be read or breaks the format's rules.
std::vector<nlohmann::json> phone_model_entries(std::vector<ModelInfo> models,
                                                const std::optional<std::string>& active_id);

}  // namespace quorva::llm::server::scan
