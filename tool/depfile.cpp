#include "tool/depfile.h"

#include <atomic>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "qlib/base/path_helpers.h"
#include "qlib/base/platform.h"
#include "qlib/cfile/cfile.h"
#include "qlib/cfile/safe_output.h"
#include "qlib/os/cs_wrapper.h"
#include "qlib/util/diagnostic.h"
#include "tool/tool_settings.h"

namespace {

const size_t NAME_BUFFER = 256;

// One output and what its command read, in the order it read them.
struct depfile_rule {
  std::vector<std::string> targets;
  std::vector<std::string> inputs;
  std::unordered_set<std::string> noted;  // the inputs again, so that a build of many files notes each once
};

struct depfile_state {
  const char* path = nullptr;  // null when no dependency file is asked for
  std::vector<std::string> run_inputs;
  std::vector<depfile_rule> rules;
  depfile_rule current;
  bool recording = false;  // a build command is running
  bool built = false;      // a build command ran
  bool failed = false;     // a build command failed: the old file stays
  std::string folder;      // the current folder, as inputs begin
  std::atomic<cs_wrapper*> lock{nullptr};
};
depfile_state state;

// A path as the rules name it: '\\' is a separator on both platforms, and "./" says nothing.
std::string rule_path(const char* path) {
  std::string text(path);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  while (text.size() > 2 && text.compare(0, 2, "./") == 0) text.erase(0, 2);
  return text;
}

bool is_absolute(const std::string& path) {
  bool drive = path.size() > 2 && path[1] == ':' && path[2] == '/';
  return drive || (!path.empty() && path[0] == '/');
}

// An input by its whole path: build systems take a rule's relative names from folders of
// their own (CMake from the binary folder, not the command's working folder).
std::string input_path(const char* path) {
  std::string name = rule_path(path);
  if (is_absolute(name)) return name;
  if (state.folder.empty()) {
    std::error_code failed;
    state.folder = rule_path(std::filesystem::current_path(failed).u8string().c_str());
    if (!state.folder.empty() && state.folder.back() != '/') state.folder += '/';
  }
  return state.folder + name;
}

bool listed(const std::vector<std::string>& names, const std::string& name) {
  for (const std::string& listed_name : names) {
    if (listed_name == name) return true;
  }
  return false;
}

bool is_asset_build(const char* option) {
  static const char* const ASSET_OPTIONS[] = {"-build_vehicle", "-build_character", "-build_item",
                                              "-build_preload_item"};
  for (const char* asset_option : ASSET_OPTIONS) {
    if (compare_no_case(option, asset_option) == 0) return true;
  }
  return false;
}

// The packfile, and the combined asm file written under the working folder.
void packfile_targets(int argc, char** argv, int index, std::vector<std::string>* targets) {
  if (index + 1 >= argc) return;
  targets->push_back(rule_path(argv[index + 1]));
  if (index + 3 < argc && compare_no_case(argv[index + 2], "-combine_asms") == 0) {
    targets->push_back(rule_path(tool_settings.working_dir) + "/" + rule_path(argv[index + 3]));
    if (targets->back().compare(0, 2, "./") == 0) targets->back().erase(0, 2);
  }
}

// The asset's asm file and the str2 packfile of its container, in the current folder.
void asset_targets(int argc, char** argv, int index, std::vector<std::string>* targets) {
  if (index + 1 >= argc) return;
  char file_part[NAME_BUFFER], asset[NAME_BUFFER], extension[16];
  file_name_part(argv[index + 1], file_part, sizeof file_part);
  strip_extension(file_part, asset, sizeof asset);
  platform_extension(".asm", tool_settings.target_platform, extension, sizeof extension);
  targets->push_back(rule_path(asset) + extension);
  platform_extension(".str2", tool_settings.target_platform, extension, sizeof extension);
  targets->push_back(rule_path(asset) + extension);
}

// Appends one input a continuation line.
bool append_inputs(const std::vector<std::string>& names, std::string* text) {
  for (const std::string& name : names) {
    text->append(" \\\n  ");
    if (!depfile_escape(name.c_str(), text)) return false;
  }
  return true;
}

const char* first_unwritable(const std::vector<std::string>& names) {
  std::string scratch;
  for (const std::string& name : names) {
    if (!depfile_escape(name.c_str(), &scratch)) return name.c_str();
  }
  return nullptr;
}

// Appends "target ... : input ..." with continuation lines; false for a name it cannot hold.
bool append_rule(const depfile_rule& rule, std::string* text) {
  for (size_t i = 0; i < rule.targets.size(); ++i) {
    if (i > 0) text->append(" ");
    if (!depfile_escape(rule.targets[i].c_str(), text)) return false;
  }
  text->append(":");
  bool written = append_inputs(state.run_inputs, text) && append_inputs(rule.inputs, text);
  text->append("\n");
  return written;
}

// The first name of the rules that no dependency file can hold, or null.
const char* unwritable_name() {
  const char* name = first_unwritable(state.run_inputs);
  for (size_t i = 0; !name && i < state.rules.size(); ++i) {
    name = first_unwritable(state.rules[i].targets);
    if (!name) name = first_unwritable(state.rules[i].inputs);
  }
  return name;
}

// True when the dependency file would replace one of the run's outputs.
bool is_an_output(const char* path) {
  std::string name = rule_path(path);
  for (const depfile_rule& rule : state.rules) {
    if (listed(rule.targets, name)) return true;
  }
  return false;
}

bool write_text(const std::string& text) {
  safe_output out;
  if (!safe_output_open(&out, state.path)) {
    diagnostic("%s: dependency file not written: %s", diagnostic_path(state.path).text,
               safe_output_reason(&out, "cannot be created"));
    return false;
  }
  bool written = cf_write(text.data(), static_cast<uint32_t>(text.size()), out.file) == text.size();
  if (!written) {
    safe_output_abandon(&out);
  } else if (!safe_output_commit(&out)) {
    written = false;
  }
  if (!written) {
    diagnostic("%s: dependency file not written: %s", diagnostic_path(state.path).text,
               safe_output_reason(&out, "cannot be written"));
  }
  return written;
}

}  // namespace

void depfile_request(const char* path) {
  state.path = path;
  cf_set_read_observer(path ? depfile_note_input : nullptr);
}

// An input, unless the command writes it (the combined asm file it stores) or it was noted
// already. Writer threads may call this.
void depfile_note_input(const char* path) {
  cs_scope hold(cs_wrapper_create_once(state.lock));
  if (!state.recording) return;
  std::string name = rule_path(path);
  if (listed(state.current.targets, name)) return;
  name = input_path(path);
  if (state.current.noted.insert(name).second) state.current.inputs.push_back(name);
}

bool depfile_requested() { return state.path != nullptr; }

void depfile_note_run_input(const char* path) {
  std::string name = input_path(path);
  if (!listed(state.run_inputs, name)) state.run_inputs.push_back(name);
}

void depfile_command_begin(int argc, char** argv, int index) {
  if (!state.path) return;
  depfile_rule rule;
  if (compare_no_case(argv[index], "-build_packfile") == 0) {
    packfile_targets(argc, argv, index, &rule.targets);
  } else if (is_asset_build(argv[index])) {
    asset_targets(argc, argv, index, &rule.targets);
  }
  if (rule.targets.empty()) return;
  cs_scope hold(cs_wrapper_create_once(state.lock));
  state.current = rule;
  state.recording = true;
}

void depfile_command_end(bool succeeded) {
  cs_scope hold(cs_wrapper_create_once(state.lock));
  if (!state.recording) return;
  state.recording = false;
  state.built = true;
  if (!succeeded) state.failed = true;
  if (succeeded) {
    state.rules.push_back(std::move(state.current));
    state.rules.back().noted.clear();
  }
  state.current = depfile_rule();
}

bool depfile_finish() {
  if (!state.path) return true;
  cf_set_read_observer(nullptr);
  diagnostic_path_text path_text = diagnostic_path(state.path);
  const char* shown = path_text.text;
  if (!state.built) {
    diagnostic("%s: dependency file not written: no -build_packfile or asset build ran", shown);
    return false;
  }
  // A build that failed reruns anyway; the rules of its last success stay for it.
  if (state.failed) {
    diagnostic("%s: dependency file left as it was: a build command failed", shown);
    return true;
  }
  if (is_an_output(state.path)) {
    diagnostic("%s: dependency file not written: it is an output of the run", shown);
    return false;
  }
  if (const char* name = unwritable_name()) {
    diagnostic("%s: dependency file not written: a dependency file cannot name %s (a line break or tab in it)", shown,
               diagnostic_path(name).text);
    return false;
  }
  std::string text;
  for (const depfile_rule& rule : state.rules) append_rule(rule, &text);
  return write_text(text);
}

bool depfile_escape(const char* path, std::string* out) {
  if (strpbrk(path, "\n\r\t")) return false;
  for (const char* p = path; *p; ++p) {
    switch (*p) {
      case '\\':
        out->push_back('/');
        break;
      case ':':
        // A drive's colon ("C:/data") is read as part of the name by both.
        if (p == path + 1 && (p[1] == '/' || p[1] == '\\')) {
          out->push_back(':');
          break;
        }
        out->append("\\:");
        break;
      case ' ':
      case '#':
        out->push_back('\\');
        out->push_back(*p);
        break;
      case '$':
        out->append("$$");
        break;
      default:
        out->push_back(*p);
    }
  }
  return true;
}
