/*
 * Gives llama-server a chat template that knows about tools, as a file beside the model. The
 * embedded template is matched by its marker strings to a family; four families get a ready text
 * from here, while the fifth gets its own template back with one snippet exchanged.
 * ensure_tool_template runs these steps in order and returns nothing when one cannot be done, so
 * that the embedded template stays in use. The only state kept between calls is the file itself,
 * which later calls find and reuse.
 */
#include "llm/tool_patch.hpp"

#include <system_error>

#include "diagnostics/log.hpp"
#include "llm/metadata/filename.hpp"
#include "storage/atomic_write.hpp"

namespace quorva::llm::tool_patch {
namespace {

constexpr std::string_view kLogTarget = "quorva_desktop_lib::llm::tool_patch";
constexpr std::string_view kSuffix = ".quorva-tools.jinja";

// The texts are byte-exact: llama-server renders them as they are, and each ends with a line feed.
constexpr std::string_view kMistralV7 = R"TPL({%- if messages[0]['role'] == 'system' %}
    {%- set system_message = messages[0]['content'] %}
    {%- set loop_messages = messages[1:] %}
{%- else %}
    {%- set system_message = '' %}
    {%- set loop_messages = messages %}
{%- endif %}
{{- bos_token }}
{%- if system_message != '' %}
    {{- '[SYSTEM_PROMPT]' + system_message + '[/SYSTEM_PROMPT]' }}
{%- endif %}
{%- if tools %}
    {{- '[AVAILABLE_TOOLS]' + (tools | tojson) + '[/AVAILABLE_TOOLS]' }}
{%- endif %}
{%- for message in loop_messages %}
    {%- if message['role'] == 'user' %}
        {{- '[INST]' + message['content'] + '[/INST]' }}
    {%- elif message['role'] == 'system' %}
        {{- '[SYSTEM_PROMPT]' + message['content'] + '[/SYSTEM_PROMPT]' }}
    {%- elif message['role'] == 'assistant' %}
        {%- if message.tool_calls is defined and message.tool_calls %}
            {{- '[TOOL_CALLS]' + (message['tool_calls'] | tojson) + '[/TOOL_CALLS]' + eos_token }}
        {%- else %}
            {{- message['content'] + eos_token }}
        {%- endif %}
    {%- elif message['role'] == 'tool' %}
        {{- '[TOOL_RESULTS]' + message['content'] + '[/TOOL_RESULTS]' }}
    {%- else %}
        {{- raise_exception('Only user, system, assistant, and tool roles are supported.') }}
    {%- endif %}
{%- endfor %}
)TPL";

// Has no system markers, so a system message is written as an [INST] turn like a user's, in its
// place among the messages; the V7 text wraps it in [SYSTEM_PROMPT] instead.
constexpr std::string_view kMistral = R"TPL({{- bos_token }}
{%- if tools %}
    {{- '[AVAILABLE_TOOLS]' + (tools | tojson) + '[/AVAILABLE_TOOLS]' }}
{%- endif %}
{%- for message in messages %}
    {%- if message['role'] == 'system' %}
        {{- '[INST]' + message['content'] + '[/INST]' }}
    {%- elif message['role'] == 'user' %}
        {{- '[INST]' + message['content'] + '[/INST]' }}
    {%- elif message['role'] == 'assistant' %}
        {%- if message.tool_calls is defined and message.tool_calls %}
            {{- '[TOOL_CALLS]' + (message['tool_calls'] | tojson) + '[/TOOL_CALLS]' + eos_token }}
        {%- else %}
            {{- message['content'] + eos_token }}
        {%- endif %}
    {%- elif message['role'] == 'tool' %}
        {{- '[TOOL_RESULTS]' + message['content'] + '[/TOOL_RESULTS]' }}
    {%- else %}
        {{- raise_exception('Only user, system, assistant, and tool roles are supported.') }}
    {%- endif %}
{%- endfor %}
)TPL";

// The tools get a system turn of their own ahead of the messages, so a conversation with its own
// system message has two. Past tool calls are written back in the same tool_call form the model is
// told to use.
constexpr std::string_view kChatMl = R"TPL({%- if tools %}
<|im_start|>system
You have access to the following tools. To call one, respond with a <tool_call> ... </tool_call> block containing JSON {"name": "...", "arguments": {...}}.

{{ tools | tojson }}<|im_end|>
{%- endif %}
{%- for message in messages %}
    {%- if message['role'] == 'system' %}
<|im_start|>system
{{ message['content'] }}<|im_end|>
    {%- elif message['role'] == 'user' %}
<|im_start|>user
{{ message['content'] }}<|im_end|>
    {%- elif message['role'] == 'assistant' %}
        {%- if message.tool_calls is defined and message.tool_calls %}
<|im_start|>assistant
{%- for tc in message['tool_calls'] %}
<tool_call>{{ tc | tojson }}</tool_call>
{%- endfor %}
<|im_end|>
        {%- else %}
<|im_start|>assistant
{{ message['content'] }}<|im_end|>
        {%- endif %}
    {%- elif message['role'] == 'tool' %}
<|im_start|>tool
<tool_response>
{{ message['content'] }}
</tool_response><|im_end|>
    {%- else %}
        {{- raise_exception('Only user, system, assistant, and tool roles are supported.') }}
    {%- endif %}
{%- endfor %}
{%- if add_generation_prompt %}
<|im_start|>assistant
{%- endif %}
)TPL";

// Tool results go back under the ipython role. An assistant turn with tool calls closes with
// eom_id instead of eot_id, and each call follows a python_tag marker, as the system text asks.
constexpr std::string_view kLlama3 = R"TPL({{- bos_token }}
{%- if tools %}
<|start_header_id|>system<|end_header_id|>

You are a helpful assistant with access to the following tools. To call a tool, emit a single line starting with <|python_tag|> followed by the JSON {"name": "...", "parameters": {...}}.

{{ tools | tojson }}<|eot_id|>
{%- endif %}
{%- for message in messages %}
    {%- if message['role'] == 'system' %}
<|start_header_id|>system<|end_header_id|>

{{ message['content'] }}<|eot_id|>
    {%- elif message['role'] == 'user' %}
<|start_header_id|>user<|end_header_id|>

{{ message['content'] }}<|eot_id|>
    {%- elif message['role'] == 'assistant' %}
        {%- if message.tool_calls is defined and message.tool_calls %}
<|start_header_id|>assistant<|end_header_id|>

{%- for tc in message['tool_calls'] %}
<|python_tag|>{{ tc | tojson }}
{%- endfor %}
<|eom_id|>
        {%- else %}
<|start_header_id|>assistant<|end_header_id|>

{{ message['content'] }}<|eot_id|>
        {%- endif %}
    {%- elif message['role'] == 'tool' %}
<|start_header_id|>ipython<|end_header_id|>

{{ message['content'] }}<|eot_id|>
    {%- else %}
        {{- raise_exception('Only user, system, assistant, and tool roles are supported.') }}
    {%- endif %}
{%- endfor %}
{%- if add_generation_prompt %}
<|start_header_id|>assistant<|end_header_id|>


{%- endif %}
)TPL";

// Searched for byte for byte, so indentation and line breaks are part of the match. In a raw
// string the \n stays a backslash and an n, as it stands in the template source.
constexpr std::string_view kGemma4Snippet = R"TPL({%- if not enable_thinking | default(false) -%}
            {{- '<|channel>thought\n<channel|>' -}}
        {%- endif -%})TPL";

// Turns the condition round and leaves out the closing channel marker: with enable_thinking unset
// or false nothing is written, with true the thought channel is opened and left open for the
// model.
constexpr std::string_view kGemma4Replacement = R"TPL({%- if enable_thinking | default(false) -%}
            {{- '<|channel>thought\n' -}}
        {%- endif -%})TPL";

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

}  // namespace

std::optional<ToolTemplateFamily> ToolTemplateFamily::detect(std::string_view chat_template) {
  if (chat_template.empty()) return std::nullopt;
  // Lower-cased once, which is why the markers below are written in lower case: [INST] is found as
  // [inst].
  const std::string t = metadata::filename::ascii_lower(chat_template);
  const bool inst = contains(t, "[inst]") || contains(t, "[/inst]");
  // The order decides when a template holds markers of several formats: the Llama 3 ones win over
  // [INST], and [INST] wins over the im_start pair.
  if (contains(t, "<|start_header_id|>") || contains(t, "<|python_tag|>")) return Llama3;
  // Must precede the plain test, which would also accept these: [INST] with [SYSTEM_PROMPT] is
  // MistralV7, [INST] alone is Mistral.
  if (inst && (contains(t, "[system_prompt]") || contains(t, "[/system_prompt]"))) return MistralV7;
  if (inst) return Mistral;
  if (contains(t, "<|im_start|>") || contains(t, "<|im_end|>")) return ChatMl;
  // Both spellings count as Gemma4, but the snippet to be patched holds only the first, so a match
  // here does not promise a patch.
  if (contains(t, "<|channel>thought") || contains(t, "<|channel|>thought")) return Gemma4;
  return std::nullopt;
}

std::string_view carried_template(ToolTemplateFamily family) {
  switch (family.value) {
    case ToolTemplateFamily::MistralV7: return kMistralV7;
    case ToolTemplateFamily::Mistral: return kMistral;
    case ToolTemplateFamily::ChatMl: return kChatMl;
    case ToolTemplateFamily::Llama3: return kLlama3;
    case ToolTemplateFamily::Gemma4: break;
  }
  return {};
}

std::filesystem::path tool_template_path_for(const std::filesystem::path& model_path) {
  std::string name = metadata::filename::file_stem_lossy(model_path);
  if (name.empty()) name = "model";
  name += kSuffix;
  // A bare "m.gguf" has an empty parent and gives the relative "m.quorva-tools.jinja".
  return model_path.parent_path() / name;
}

std::optional<std::string> patch_gemma4_enable_thinking(std::string_view chat_template) {
  if (!contains(chat_template, kGemma4Snippet)) {
    log::debug(kLogTarget,
               "tool_patch (gemma4): expected enable_thinking snippet not found in embedded template; skipping patch");
    return std::nullopt;
  }
  std::string out;
  // The replacement is 14 bytes shorter than the snippet, so the result fits: a 1000-byte template
  // with one match comes out at 986.
  out.reserve(chat_template.size());
  std::size_t from = 0;
  // Each pass copies the text before a match, adds the replacement and moves from past the
  // snippet. The search runs on the input, so replaced text is never searched again.
  for (auto at = chat_template.find(kGemma4Snippet); at != std::string_view::npos;
       at = chat_template.find(kGemma4Snippet, from)) {
    out.append(chat_template.substr(from, at - from));
    out.append(kGemma4Replacement);
    from = at + kGemma4Snippet.size();
  }
  out.append(chat_template.substr(from));
  return out;
}

std::optional<std::filesystem::path> ensure_tool_template(const std::filesystem::path& model_path,
                                                          std::string_view embedded_template) {
  const auto family = ToolTemplateFamily::detect(embedded_template);
  if (!family) return std::nullopt;
  auto path = tool_template_path_for(model_path);
  std::error_code ec;
  // A file already there wins before anything is built. It is neither read nor compared, so edits
  // to it survive, and a changed carried text reaches this model only once the file is removed. An
  // error in the check counts as absent.
  if (std::filesystem::exists(path, ec)) return path;

  // Declared outside the branch because content may point into it until write_atomic has run.
  std::string patched;
  std::string_view content = carried_template(*family);
  if (*family == ToolTemplateFamily::Gemma4) {
    auto p = patch_gemma4_enable_thinking(embedded_template);
    if (!p) return std::nullopt;
    patched = std::move(*p);
    content = patched;
  }

  // Beside the model only: a model whose folder is gone gets no folder made for its template.
  const auto parent = path.parent_path();
  // An empty parent means the working directory and skips the check, since is_directory is false
  // for an empty path.
  if (!parent.empty() && !std::filesystem::is_directory(parent, ec)) {
    log::debug(kLogTarget, "tool_patch: failed to write tool-aware template sidecar; falling back to embedded",
               {{"error", std::make_error_code(std::errc::no_such_file_or_directory).message()}});
    return std::nullopt;
  }
  // Written to a temporary file and renamed, so a start of llama-server never meets half a template.
  if (auto written = storage::atomic_write::write_atomic(path, content); !written) {
    log::debug(kLogTarget, "tool_patch: failed to write tool-aware template sidecar; falling back to embedded",
               {{"error", written.error().text()}});
    return std::nullopt;
  }
  return path;
}

}  // namespace quorva::llm::tool_patch
