/*
 * Runs and inspects a local routing engine as a container through the Docker CLI, and verifies any
 * container it finds before acting on it. `docker()` runs the tool found by the platform object,
 * with a private config folder and a pruned environment. `trusted_runtime_container` and
 * `trusted_build_container` check labels, pinned image digest, command, ports, hardening flags and
 * the single mount against what this code itself passes to `docker run`. `status()` gathers the
 * CLI, daemon, desktop product, image, active dataset, container, service health and workspace
 * into one view, and is ready only when the container serves the active revision with the image
 * that built it. Lifecycle calls take the optional matrix guard first and `lock_` second. Matrix
 * jobs get a fingerprint from `assert_matrix_ready` and recheck it through
 * `assert_job_fingerprint`, while the build manager created in the constructor works over this
 * same object.
 */
#include "app/osrm/osrm_runtime.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "app/core/files.h"
#include "app/core/input_hashes.h"
#include "app/core/text.h"
#include "app/osrm/osrm_build.h"
#include "app/osrm/osrm_provider.h"
#include "app/osrm/osrm_workspace.h"

namespace velotrasan::osrm {

using nlohmann::json;

namespace {

// Label values written on every engine container this code starts and required by
// `managed_labels`. `LEGACY_OWNER` only matches containers carrying the older label prefix, and
// `INSTANCE` is shared by both sets.
constexpr const char* OWNER = "velotrasan-app";
constexpr const char* LEGACY_OWNER = "tamsel-app";
constexpr const char* INSTANCE = "local-osrm-v1";
// Conflict message used wherever a container under the engine name fails
// `trusted_runtime_container`; the code then leaves that container untouched.
constexpr const char* FOREIGN_CONTAINER = "Aynı adlı yabancı container bulundu; güvenlik nedeniyle dokunulmadı.";
constexpr const char* NOT_READY_FOR_MATRIX = "Yönetilen OSRM servisi ve etkin dataset aynı revision ile hazır değil.";

// Erased from the child environment after the platform has adjusted it. This keeps context, TLS,
// API version, header, platform and content-trust settings from the user's shell from reaching the
// CLI.
const std::vector<const char*> REMOVED_DOCKER_VARIABLES = {
    "DOCKER_CONTEXT",        "DOCKER_TLS_VERIFY",       "DOCKER_CERT_PATH",     "DOCKER_API_VERSION",
    "DOCKER_CUSTOM_HEADERS", "DOCKER_DEFAULT_PLATFORM", "DOCKER_CONTENT_TRUST", "DOCKER_CONTENT_TRUST_SERVER"};

// Trims ASCII whitespace and keeps the last `count` bytes. For example, a 2500-byte stderr keeps
// its final 2000. The cut is by bytes, so the piece goes through `to_valid_utf8` again.
std::string last_chars(std::string_view text, std::size_t count) {
  const std::string_view trimmed = trim_ascii(text);
  return to_valid_utf8(trimmed.size() > count ? trimmed.substr(trimmed.size() - count) : trimmed);
}

// Walks nested object keys and returns a shared static null whenever a step is not an object or a
// key is missing. Callers can therefore compare the result with true/false or test its type
// without catching exceptions. The returned reference points into `data` or at the static null.
const json& at_path(const json& data, std::initializer_list<const char*> keys) {
  static const json null_value;
  const json* current = &data;
  for (const char* key : keys) {
    if (!current->is_object()) return null_value;
    const auto it = current->find(key);
    if (it == current->end()) return null_value;
    current = &*it;
  }
  return *current;
}

// A missing or non-string value becomes an empty string, which the callers treat as absent or
// mismatching. For example, an empty image fails `is_pinned_digest`.
std::string text_at(const json& data, std::initializer_list<const char*> keys) {
  const json& value = at_path(data, keys);
  return value.is_string() ? value.get<std::string>() : std::string();
}

// Keeps "missing" apart from "empty string", so optional status fields stay unset rather than
// blank.
std::optional<std::string> optional_text_at(const json& data, std::initializer_list<const char*> keys) {
  const json& value = at_path(data, keys);
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

// False for anything that is not an array; non-string elements are skipped rather than treated as
// errors.
bool contains_text(const json& list, const std::string& wanted) {
  if (!list.is_array()) return false;
  return std::any_of(list.begin(), list.end(),
                     [&](const json& v) { return v.is_string() && v.get<std::string>() == wanted; });
}

// The owner, role and instance labels, current or older set.
bool managed_labels(const json& data, const std::string& role) {
  // Labels live under `Config.Labels` in `docker inspect` output; without that object the
  // container counts as unmanaged.
  const json& labels = at_path(data, {"Config", "Labels"});
  if (!labels.is_object()) return false;
  auto label = [&](const char* key) {
    const auto it = labels.find(key);
    return it != labels.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // Each triple must match within one prefix. A current owner label combined with an older role
  // label matches neither set.
  const bool current = label("com.velotrasan.owner") == OWNER && label("com.velotrasan.role") == role &&
                       label("com.velotrasan.instance") == INSTANCE;
  const bool older = label("com.tamsel.owner") == LEGACY_OWNER && label("com.tamsel.role") == role &&
                     label("com.tamsel.instance") == INSTANCE;
  return current || older;
}

// A label of the current set, else of the older one.
std::optional<std::string> label_value(const json& data, const char* current, const char* older) {
  // Same `Config.Labels` source as `managed_labels`; no labels object means no value.
  const json& labels = at_path(data, {"Config", "Labels"});
  if (!labels.is_object()) return std::nullopt;
  // The current key wins whenever it holds a string. A non-string current value falls through to
  // the older key.
  for (const char* key : {current, older}) {
    const auto it = labels.find(key);
    if (it != labels.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

// Accepts 12 to 64 lowercase hex characters, covering short and full container ids. Checked before
// an id reaches `stop`, `rm` or `logs`, so the CLI gets a hex id and not a name or an option-like
// word.
bool valid_container_id(const std::string& id) {
  return id.size() >= 12 && id.size() <= 64 && is_lower_hex(id, id.size());
}

// Any non-string element empties the whole result. An empty list never equals `engine_command()`
// or a build command, so a malformed `Cmd` fails the trust checks.
std::vector<std::string> command_words(const json& cmd) {
  std::vector<std::string> words;
  if (!cmd.is_array()) return words;
  for (const json& w : cmd) {
    if (!w.is_string()) return {};
    words.push_back(w.get<std::string>());
  }
  return words;
}

// Whether the engine serves the dataset: the conditions shared by the status
// view and the matrix checks (the daemon aside).
bool serves_dataset(const OsrmDatasetStatus& dataset, const OsrmContainerStatus& container,
                    const OsrmServiceStatus& service) {
  // The dataset fingerprint and build digest must both be set. Because of that, the optional
  // comparisons only pass when the container's fingerprint label and configured image equal them.
  // A running but unhealthy HTTP service also fails.
  return dataset.production_ready && dataset.fingerprint && container.running && container.managed &&
         container.loopback_only && container.dataset_fingerprint == dataset.fingerprint &&
         dataset.build_image_digest && container.image == dataset.build_image_digest && service.healthy;
}

}  // namespace

// Exact argument list run in the container and also the `Cmd` that `trusted_runtime_container`
// demands. Containers started with any other list are treated as foreign, and `start()` then
// refuses to touch them.
const std::vector<std::string>& engine_command() {
  static const std::vector<std::string> command = {"osrm-routed",      "--algorithm", "mld",
                                                   "--max-table-size", "100",         "/data/turkey-latest.osrm"};
  return command;
}

// Validates the settings against fixed allowlist values and throws `ValueError` on any mismatch,
// before a platform or build manager exists.
OsrmRuntimeManager::OsrmRuntimeManager(Settings settings, OsrmRuntimeOptions options)
    : settings_(std::move(settings)),
      options_(std::move(options)),
      layout_(OsrmLayout::from_settings(settings_)),
      image_(settings_.osrm_image) {
  // The reference must end in "/" plus `ALLOWED_IMAGE_PATH` with at least one character before it.
  // Its registry host must be non-empty and contain no slash, space, tab or '@'. That host is
  // later the only entry written to the private CLI config.
  const std::string suffix = std::string("/") + ALLOWED_IMAGE_PATH;
  const std::string& reference = settings_.osrm_image;
  const bool image_ok = reference.size() > suffix.size() &&
                        reference.compare(reference.size() - suffix.size(), suffix.size(), suffix) == 0 &&
                        image_.registry_host().find_first_of("/ \t@") == std::string::npos &&
                        !image_.registry_host().empty();
  if (!image_ok) throw ValueError("OSRM image güvenlik allowlist'iyle eşleşmiyor.");
  if (settings_.osrm_container_name != ENGINE_CONTAINER)
    throw ValueError("OSRM container adı güvenlik allowlist'iyle eşleşmiyor.");
  if (settings_.osrm_base_url != ALLOWED_BASE_URL)
    throw ValueError("OSRM base URL güvenlik allowlist'iyle eşleşmiyor.");
  // Options may supply a platform object; otherwise the system implementation is used for every
  // CLI, desktop and folder call.
  if (!options_.platform) options_.platform = make_system_osrm_platform();
  // The build manager keeps a reference to this object, so it is created last, after all checks
  // have passed.
  builds_ = std::make_unique<OsrmBuildManager>(*this);
}

// Destroys the build manager explicitly first, while the members it may reach through its
// reference to this object still exist.
OsrmRuntimeManager::~OsrmRuntimeManager() { builds_.reset(); }

// The URL comes from `engine_port`. `settings_.osrm_base_url` is only compared with the allowlist
// in the constructor.
std::string OsrmRuntimeManager::base_url() const { return "http://127.0.0.1:" + std::to_string(options_.engine_port); }

// Creates every managed folder and the private CLI config folder before build recovery runs, since
// recovery works inside those folders.
void OsrmRuntimeManager::startup() {
  for (const fs::path& dir : {layout_.root, layout_.managed(), layout_.revisions(), layout_.staging(), layout_.jobs()})
    fs::create_directories(dir);
  fs::create_directories(settings_.runtime_root / "docker-config");
  builds_->recover();
}

// Stops the build manager first, waiting if asked. The engine container is removed only when the
// layout root was given explicitly and a CLI is present.
void OsrmRuntimeManager::shutdown(bool wait) {
  builds_->shutdown(wait);
  if (!layout_.explicit_root || !docker_executable()) return;
  try {
    // Same lock order as `start`, `stop` and `restart`: matrix guard, then `lock_`.
    // `remove_managed_container` repeats the trust check.
    auto guard = matrix_guard();
    std::lock_guard lock(lock_);
    const auto data = container_inspect();
    if (data && trusted_runtime_container(*data)) remove_managed_container(*data);
  } catch (const Error&) {
    // A matrix job in progress, or the tool failing: the engine keeps running.
  }
}

// ---- the container tool --------------------------------------------------

std::optional<fs::path> OsrmRuntimeManager::docker_executable() const { return options_.platform->docker_executable(); }

// Runs on every CLI call through `environment()`. The config holds a single `auths` entry for the
// allowlisted registry host with an empty auth string.
void OsrmRuntimeManager::prepare_docker_config() {
  const fs::path folder = settings_.runtime_root / "docker-config";
  fs::create_directories(folder);
  // Refuses to write when the folder path under the runtime root passes through a link.
  if (path_has_link(folder, settings_.runtime_root))
    throw OsrmRuntimeError("App Docker config yolu reparse point içeriyor.");
  const json expected = {{"auths", {{image_.registry_host(), {{"auth", ""}}}}}};
  const fs::path file = folder / "config.json";
  bool same = false;
  try {
    // An unreadable or unparsable file counts as different and is rewritten; an identical file is
    // left as it is.
    same = read_json_file(file) == expected;
  } catch (const std::exception&) {
  }
  if (!same) write_osrm_json(file, expected);
}

// Order matters. `DOCKER_CONFIG` is set before the platform adjusts the environment, and the
// removal list runs last, so the platform cannot bring those variables back.
ProcessEnvironment OsrmRuntimeManager::environment() {
  prepare_docker_config();
  ProcessEnvironment env = current_environment();
  env["DOCKER_CONFIG"] = (settings_.runtime_root / "docker-config").string();
  options_.platform->adjust_environment(env);
  for (const char* name : REMOVED_DOCKER_VARIABLES)
    env.erase(name);
  return env;
}

// Runs the trusted CLI with the given timeout. Timeouts and process failures become
// `OsrmRuntimeError`. With `check` false, a non-zero exit is returned to the caller instead of
// thrown.
DockerResult OsrmRuntimeManager::docker(const std::vector<std::string>& arguments, std::chrono::milliseconds timeout,
                                        bool check) {
  const auto tool = docker_executable();
  if (!tool) throw OsrmRuntimeError("Güvenilir Docker CLI bulunamadı.");
  std::vector<std::string> argv = {tool->string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  CommandResult raw;
  try {
    raw = run_command(argv, environment(), timeout);
  } catch (const ProcessTimeout&) {
    throw OsrmRuntimeError("Docker komutu zaman aşımına uğradı.");
  } catch (const ProcessError& e) {
    throw OsrmRuntimeError(e.what());
  }
  DockerResult result{raw.exit_code, to_valid_utf8(raw.output), to_valid_utf8(raw.errors)};
  // The error message prefers the last 2000 bytes of stderr, then of stdout, then a fixed text.
  if (check && result.exit_code != 0) {
    std::string message = last_chars(result.errors, 2000);
    if (message.empty()) message = last_chars(result.output, 2000);
    if (message.empty()) message = "Docker komutu başarısız.";
    throw OsrmRuntimeError(message);
  }
  return result;
}

// Has three outcomes. With no CLI, `available` and `running` stay unset. If the probe throws or
// exits non-zero, `running` is false. Otherwise both are true, with the server version when it can
// be read.
OsrmComponentStatus OsrmRuntimeManager::docker_daemon() {
  OsrmComponentStatus status;
  if (!docker_executable()) {
    status.message = "Docker CLI bulunamadı.";
    return status;
  }
  // Set before probing so callers can tell "daemon down" (false) from "no CLI" (unset) through
  // `running.value_or`.
  status.running = false;
  DockerResult result;
  try {
    result = docker({"info", "--format", "{{json .ServerVersion}}"}, std::chrono::seconds(5));
  } catch (const OsrmRuntimeError& e) {
    status.message = e.what();
    return status;
  }
  if (result.exit_code != 0) {
    status.message = last_chars(result.errors, 500);
    if (status.message.empty()) status.message = "Docker daemon kapalı.";
    return status;
  }
  status.available = true;
  status.running = true;
  const std::string text(trim_ascii(result.output));
  // The format prints the version as a JSON string. If parsing fails, one pair of surrounding
  // quotes is stripped by hand. A parsed non-string value leaves the version unset.
  try {
    const json parsed = json::parse(text);
    if (parsed.is_string()) status.version = parsed.get<std::string>();
  } catch (const std::exception&) {
    std::string bare = text;
    if (bare.size() >= 2 && bare.front() == '"' && bare.back() == '"') bare = bare.substr(1, bare.size() - 2);
    if (!bare.empty()) status.version = bare;
  }
  status.message = "Docker daemon hazır.";
  return status;
}

// Makes no CLI call; it reuses the daemon status it is given. A missing desktop product leaves
// `available` and `running` unset.
OsrmComponentStatus OsrmRuntimeManager::desktop_status(const OsrmComponentStatus& daemon) const {
  OsrmComponentStatus status;
  const auto product = options_.platform->desktop_product();
  if (!product) {
    status.message = "Docker Desktop sabit kurulum yolunda bulunamadı.";
    return status;
  }
  const bool running = daemon.running.value_or(false);
  status.available = true;
  status.running = running;
  status.path = product->string();
  status.message = running ? "Docker Desktop kurulu ve daemon hazır." : "Docker Desktop kurulu; daemon kapalı.";
  return status;
}

// `start_locked` calls this while already holding `lock_`, so the lock is entered again. It
// returns at once if the daemon is up, and otherwise launches the product and polls until the
// configured number of seconds passes.
OsrmRuntimeStatus OsrmRuntimeManager::start_docker_desktop() {
  std::lock_guard lock(lock_);
  if (docker_daemon().running.value_or(false)) return status();
  const auto product = options_.platform->desktop_product();
  if (!product) throw OsrmNotFound(options_.platform->desktop_missing_message());
  try {
    // Platform failures that are not `OsrmRuntimeError` are wrapped, so callers only see
    // runtime-manager error types.
    options_.platform->start_desktop_product(*product, environment());
  } catch (const OsrmRuntimeError&) {
    throw;
  } catch (const std::exception& e) {
    throw OsrmRuntimeError(e.what());
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(settings_.osrm_docker_desktop_timeout_seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (docker_daemon().running.value_or(false)) return status();
    // Sleeps `desktop_poll` between probes; each probe is a `docker info` call with a 5-second
    // timeout.
    std::this_thread::sleep_for(options_.desktop_poll);
  }
  throw OsrmRuntimeError("Docker Desktop başlatıldı ancak daemon belirlenen sürede hazır olmadı.");
}

// ---- image -----------------------------------------------------------------

OsrmImageStatus OsrmRuntimeManager::image_status() {
  // Uses no exit check, so a missing image, unparsable output or a non-object result leaves
  // `available_locally` false. The CLI itself failing or timing out still throws, and `status()`
  // catches that.
  OsrmImageStatus status;
  status.configured_reference = image_.reference();
  const DockerResult result =
      docker({"image", "inspect", image_.reference(), "--format", "{{json .}}"}, std::chrono::seconds(8));
  if (result.exit_code != 0) return status;
  json data;
  try {
    data = json::parse(result.output);
  } catch (const std::exception&) {
    return status;
  }
  if (!data.is_object()) return status;
  status.available_locally = true;
  status.image_id = optional_text_at(data, {"Id"});
  for (const json& d : at_path(data, {"RepoDigests"}))
    if (d.is_string()) status.repo_digests.push_back(d.get<std::string>());
  // Sorted so the digest list comes out in a stable order.
  std::sort(status.repo_digests.begin(), status.repo_digests.end());
  return status;
}

// Accepts only pinned digests. It inspects the image, and if that fails, pulls it with a 30-minute
// limit and inspects again, this time requiring success.
std::string OsrmRuntimeManager::ensure_image_digest(const std::string& digest) {
  if (!image_.is_pinned_digest(digest)) throw OsrmRuntimeError("Dataset manifestindeki OSRM image digest geçersiz.");
  const std::vector<std::string> inspect = {"image", "inspect", digest, "--format", "{{json .}}"};
  DockerResult result = docker(inspect, std::chrono::seconds(8));
  if (result.exit_code != 0) {
    docker({"pull", digest}, std::chrono::seconds(1800), true);
    result = docker(inspect, std::chrono::seconds(8), true);
  }
  json data;
  try {
    data = json::parse(result.output);
  } catch (const std::exception&) {
    throw OsrmRuntimeError("Digest image inspect cevabı geçersiz.");
  }
  // Verification requires a non-empty image id and the exact digest string among the image's
  // `RepoDigests`. Only then is the digest returned for `docker run`.
  if (text_at(data, {"Id"}).empty() || !contains_text(at_path(data, {"RepoDigests"}), digest))
    throw OsrmRuntimeError("OSRM image digest yerel image ile doğrulanamadı.");
  return digest;
}

// ---- containers ------------------------------------------------------------

std::optional<json> OsrmRuntimeManager::inspect_first(const std::vector<std::string>& names,
                                                      std::chrono::milliseconds timeout) {
  // Tries the names in order, and a non-zero exit moves on to the next one. The first successful
  // inspect decides: a one-object array is returned, anything else gives nullopt without trying
  // later names. Any exception, including CLI failures, also gives nullopt.
  try {
    for (const std::string& name : names) {
      const DockerResult result = docker({"inspect", name}, timeout);
      if (result.exit_code != 0) continue;
      const json data = json::parse(result.output);
      if (data.is_array() && data.size() == 1 && data[0].is_object()) return data[0];
      return std::nullopt;
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::optional<json> OsrmRuntimeManager::container_inspect() {
  // The current engine name is tried before the older one.
  return inspect_first({ENGINE_CONTAINER, LEGACY_ENGINE_CONTAINER}, std::chrono::seconds(8));
}

std::optional<json> OsrmRuntimeManager::build_container_inspect() {
  // The current build container name is tried before the older one, with a shorter timeout than
  // the engine lookup.
  return inspect_first({BUILD_CONTAINER, LEGACY_BUILD_CONTAINER}, std::chrono::seconds(5));
}

// Builds the `--mount` value. Commas, double quotes and line breaks are refused because the option
// is a comma-separated key=value list. A path like /x,y would otherwise add a field.
std::string OsrmRuntimeManager::bind_mount_option(const fs::path& source, bool readonly) {
  const std::string text = source.string();
  if (text.find_first_of(",\"\n\r") != std::string::npos)
    throw OsrmRuntimeError(
        "OSRM klasör yolu virgül veya çift tırnak içeriyor; Docker bağlama seçeneği güvenle kurulamaz. "
        "OSRM çalışma klasörünü bu karakterleri içermeyen bir yola taşıyın.");
  return "type=bind,src=" + text + ",dst=/data" + (readonly ? ",readonly" : "");
}

// Every check must pass, and any exception counts as untrusted. The checks mirror the `docker run`
// arguments in `start_locked`, so both sides must change together.
bool OsrmRuntimeManager::trusted_runtime_container(const json& data) const {
  try {
    if (!managed_labels(data, "osrm-runtime")) return false;
    const std::string image = text_at(data, {"Config", "Image"});
    if (!image_.is_pinned_digest(image)) return false;
    if (command_words(at_path(data, {"Config", "Cmd"})) != engine_command()) return false;
    const json& bindings = at_path(data, {"HostConfig", "PortBindings"});
    const json expected_binding = {{"HostIp", "127.0.0.1"}, {"HostPort", std::to_string(options_.engine_port)}};
    if (!bindings.is_object() || bindings.size() != 1 || !bindings.contains("5000/tcp")) return false;
    const json& port = bindings.at("5000/tcp");
    if (!port.is_array() || port.size() != 1 || port[0] != expected_binding) return false;
    if (at_path(data, {"HostConfig", "ReadonlyRootfs"}) != true) return false;
    if (!contains_text(at_path(data, {"HostConfig", "CapDrop"}), "ALL")) return false;
    if (!contains_text(at_path(data, {"HostConfig", "SecurityOpt"}), "no-new-privileges:true")) return false;
    const std::string restart = text_at(data, {"HostConfig", "RestartPolicy", "Name"});
    // An empty policy name or "no" is accepted, matching `--restart no`.
    if (!restart.empty() && restart != "no") return false;
    const json& mounts = at_path(data, {"Mounts"});
    if (!mounts.is_array() || mounts.size() != 1) return false;
    // The single mount must target /data and be read-only.
    if (text_at(mounts[0], {"Destination"}) != "/data" || at_path(mounts[0], {"RW"}) != false) return false;
    const fs::path source = text_at(mounts[0], {"Source"});
    if (source.empty()) return false;
    // `ensure_within` throws, and so the check fails, when the source lies outside the revisions
    // folder. The revisions folder itself and any link below the layout root are also rejected.
    const fs::path folder = ensure_within(layout_.revisions(), source);
    if (folder == resolve_path(layout_.revisions()) || path_has_link(source, layout_.root)) return false;
    // The mounted revision is revalidated from its own manifest instead of trusting the
    // container's labels.
    const json manifest = read_json_file(folder / "manifest.json");
    const OsrmDatasetStatus revision = validate_dataset_dir(layout_, image_, folder, "managed", manifest, false);
    if (!revision.production_ready || !revision.fingerprint) return false;
    // The fingerprint label must equal the revision's fingerprint, and the container image must
    // equal the digest that revision was built with.
    return label_value(data, "com.velotrasan.dataset-fingerprint", "com.tamsel.dataset-fingerprint") ==
               revision.fingerprint &&
           revision.build_image_digest == image;
  } catch (const std::exception&) {
    return false;
  }
}

// Trusts a container only when it matches the build setup in every checked field. Any exception
// counts as untrusted.
bool OsrmRuntimeManager::trusted_build_container(const json& data) const {
  try {
    if (!managed_labels(data, "osrm-build")) return false;
    const auto job = label_value(data, "com.velotrasan.job", "com.tamsel.job");
    if (!job || !is_catalog_id(*job)) return false;
    if (!image_.is_pinned_digest(text_at(data, {"Config", "Image"}))) return false;
    const auto cmd = command_words(at_path(data, {"Config", "Cmd"}));
    const auto& commands = build_commands();
    if (std::find(commands.begin(), commands.end(), cmd) == commands.end()) return false;
    if (text_at(data, {"HostConfig", "NetworkMode"}) != "none") return false;
    if (!contains_text(at_path(data, {"HostConfig", "CapDrop"}), "ALL")) return false;
    if (at_path(data, {"HostConfig", "ReadonlyRootfs"}) != true) return false;
    if (!contains_text(at_path(data, {"HostConfig", "SecurityOpt"}), "no-new-privileges:true")) return false;
    const json& bindings = at_path(data, {"HostConfig", "PortBindings"});
    // Either no `PortBindings` entry at all or an empty one; the build container may publish
    // nothing.
    if (!bindings.is_null() && !bindings.empty()) return false;
    const json& mounts = at_path(data, {"Mounts"});
    if (!mounts.is_array() || mounts.size() != 1) return false;
    if (text_at(mounts[0], {"Destination"}) != "/data" || at_path(mounts[0], {"RW"}) != true) return false;
    const json& tmpfs = at_path(data, {"HostConfig", "Tmpfs"});
    // `/tmp` must be the only tmpfs, with its options given as one string.
    if (!tmpfs.is_object() || tmpfs.size() != 1 || !tmpfs.contains("/tmp") || !tmpfs["/tmp"].is_string()) return false;
    std::vector<std::string> tmp_options;
    const std::string options_text = tmpfs["/tmp"].get<std::string>();
    // Splits on commas and keeps empty pieces. "rw,noexec,nosuid,size=64m" gives four options, and
    // "rw," gives "rw" and "". Only membership of the three required options is tested.
    for (std::size_t start = 0; start <= options_text.size();) {
      const auto end = std::min(options_text.find(',', start), options_text.size());
      tmp_options.push_back(options_text.substr(start, end - start));
      start = end + 1;
    }
    for (const char* needed : {"rw", "noexec", "nosuid"})
      if (std::find(tmp_options.begin(), tmp_options.end(), needed) == tmp_options.end()) return false;
    const fs::path source = resolve_path(text_at(mounts[0], {"Source"}));
    // The mount source must be exactly staging/<job label>, which ties the container to its own
    // job folder.
    return source.parent_path() == resolve_path(layout_.staging()) && source.filename() == *job;
  } catch (const std::exception&) {
    return false;
  }
}

// With no inspect data, `exists` stays at its default and only the name and message are filled in.
// `managed` and `loopback_only` are computed independently.
OsrmContainerStatus OsrmRuntimeManager::container_status(const std::optional<json>& data) const {
  OsrmContainerStatus status;
  status.name = ENGINE_CONTAINER;
  if (!data) {
    status.message = "Yönetilen container yok.";
    return status;
  }
  const json& d = *data;
  status.exists = true;
  status.managed = trusted_runtime_container(d);
  status.running = at_path(d, {"State", "Running"}) == true;
  std::string name = text_at(d, {"Name"});
  // Inspect output prefixes container names with '/'.
  if (!name.empty() && name.front() == '/') name.erase(0, 1);
  if (!name.empty()) status.name = name;
  status.id = optional_text_at(d, {"Id"});
  status.state = optional_text_at(d, {"State", "Status"});
  status.image = optional_text_at(d, {"Config", "Image"});
  status.image_id = optional_text_at(d, {"Image"});
  status.dataset_fingerprint = label_value(d, "com.velotrasan.dataset-fingerprint", "com.tamsel.dataset-fingerprint");
  const json& port = at_path(d, {"HostConfig", "PortBindings"});
  const json& bindings = port.is_object() && port.contains("5000/tcp") ? port.at("5000/tcp") : json();
  status.loopback_only =
      bindings.is_array() && !bindings.empty() && std::all_of(bindings.begin(), bindings.end(), [&](const json& b) {
        return text_at(b, {"HostIp"}) == "127.0.0.1" &&
               text_at(b, {"HostPort"}) == std::to_string(options_.engine_port);
      });
  status.message = status.managed && status.loopback_only
                       ? "Yönetilen OSRM container hazır."
                       : "Aynı adlı container beklenen güvenlik kimliğiyle eşleşmiyor.";
  return status;
}

OsrmServiceStatus OsrmRuntimeManager::service_status() const {
  OsrmServiceStatus status;
  try {
    // Uses a 3.0-second health probe on the driving profile. A successful probe marks the service
    // both reachable and healthy, and any exception leaves both at their defaults.
    const ProviderTestResponse probe = OsrmProvider(base_url(), "driving", 3.0).health();
    status.reachable = status.healthy = probe.ok;
    status.latency_ms = probe.latency_ms;
    status.data_version = probe.version;
    status.message = probe.message;
  } catch (const std::exception& e) {
    status.message = std::string("OSRM servisine erişilemedi: ") + e.what();
  }
  return status;
}

OsrmWorkspaceStatus OsrmRuntimeManager::workspace_status(const OsrmDatasetStatus& dataset,
                                                         const OsrmComponentStatus& daemon,
                                                         const OsrmServiceStatus& service) {
  // Passes the daemon and service state as plain booleans, together with the active build's
  // progress message.
  WorkspaceInputs inputs{settings_,
                         layout_,
                         dataset,
                         daemon.running.value_or(false),
                         service.healthy,
                         builds_->active_progress_message(),
                         options_.matrix_output_files};
  return build_workspace_status(inputs);
}

// ---- status ----------------------------------------------------------------

OsrmRuntimeStatus OsrmRuntimeManager::status() {
  // Fills each section in turn. Daemon-dependent parts are skipped when the daemon is down, image
  // errors keep only the configured reference, and workspace errors drop the workspace.
  OsrmRuntimeStatus s;
  s.base_url = base_url();
  s.checked_at = format_timestamp(utc_now());
  const auto tool = docker_executable();
  s.docker_cli.available = tool.has_value();
  if (tool) s.docker_cli.path = tool->string();
  s.docker_cli.message = tool ? "Docker CLI güvenilir sabit yoldan bulundu." : "Docker CLI bulunamadı.";
  if (tool) {
    s.docker_daemon = docker_daemon();
  } else {
    s.docker_daemon.message = "Docker CLI yok.";
  }
  const bool daemon_running = s.docker_daemon.running.value_or(false);
  s.docker_desktop = desktop_status(s.docker_daemon);
  s.image.configured_reference = image_.reference();
  if (daemon_running) {
    try {
      s.image = image_status();
    } catch (const OsrmRuntimeError&) {
    }
  }
  // Uses the non-strong dataset check. `assert_matrix_ready` and `start_locked` use the strong
  // one.
  s.dataset = dataset(false).first;
  if (daemon_running) {
    s.container = container_status(container_inspect());
  } else {
    s.container.inspected = false;
    s.container.exists = std::nullopt;
    s.container.name = ENGINE_CONTAINER;
    s.container.message = "Docker daemon kapalı; container durumu bilinmiyor.";
  }
  if (s.container.running) {
    s.service = service_status();
  } else {
    s.service.message = "Container çalışmıyor.";
  }
  try {
    s.workspace = workspace_status(s.dataset, s.docker_daemon, s.service);
  } catch (const std::exception&) {
    s.workspace.reset();
  }
  // The daemon must be running in addition to the shared `serves_dataset` test.
  s.ready = daemon_running && serves_dataset(s.dataset, s.container, s.service);
  if (s.dataset.available && !s.dataset.production_ready)
    s.messages.push_back("Mevcut eski dataset production-ready değil; Hazırlama işini çalıştırın.");
  // Compares optionals, so a running container without a fingerprint label also gets this message
  // while a dataset fingerprint exists.
  if (s.container.running && s.container.dataset_fingerprint != s.dataset.fingerprint)
    s.messages.push_back("Container etkin dataset revizyonundan farklı; güvenli yeniden başlatma gerekir.");
  return s;
}

// ---- matrix checks ---------------------------------------------------------

std::optional<std::string> OsrmRuntimeManager::assert_matrix_ready() {
  // Applies the same `serves_dataset` test as `status()`, with the strong dataset check and under
  // `lock_`. An inspect failure reads as "not running" and so as a conflict. The returned
  // fingerprint is what a job later passes to `assert_job_fingerprint`.
  std::lock_guard lock(lock_);
  const OsrmDatasetStatus ds = dataset(true).first;
  const OsrmContainerStatus container = container_status(container_inspect());
  OsrmServiceStatus service;
  if (container.running) service = service_status();
  if (!serves_dataset(ds, container, service)) throw OsrmConflict(NOT_READY_FOR_MATRIX);
  return ds.fingerprint;
}

void OsrmRuntimeManager::assert_build_idle() {
  // Refuses new matrix work while any build is in progress.
  if (builds_->any_in_progress()) throw OsrmConflict("OSRM yol verisi hazırlanırken yeni matris işi başlatılamaz.");
}

// Only a SHA-256 hex fingerprint is accepted. This recheck covers the daemon and the container's
// identity and fingerprint label, not the image or service health.
void OsrmRuntimeManager::assert_job_fingerprint(const std::optional<std::string>& expected) {
  if (!expected || !is_sha256_hex(*expected))
    throw OsrmRuntimeError("Matris işinin OSRM dataset fingerprint'i eksik/geçersiz.");
  std::lock_guard lock(lock_);
  const auto now = std::chrono::steady_clock::now();
  // A confirmation less than two seconds old is reused. Confirmed at time t, a call at t+1.5 s
  // returns at once, while one at t+2.1 s asks the CLI again.
  if (confirmed_fingerprint_ == expected && now - confirmed_at_ < std::chrono::seconds(2)) return;
  if (!docker_daemon().running.value_or(false))
    throw OsrmRuntimeError("Docker daemon matris hesabı sırasında kapandı.");
  const OsrmContainerStatus container = container_status(container_inspect());
  if (!container.running || !container.managed || !container.loopback_only || container.dataset_fingerprint != expected)
    throw OsrmRuntimeError("OSRM container/dataset fingerprint'i matris işi sırasında değişti.");
  // The cache moves only after a successful check.
  confirmed_fingerprint_ = expected;
  confirmed_at_ = std::chrono::steady_clock::now();
}

// Returns the caller-supplied lifecycle lock, or an empty lock that owns nothing. Lifecycle
// methods take it before `lock_`.
std::unique_lock<std::recursive_mutex> OsrmRuntimeManager::matrix_guard() {
  if (options_.lifecycle_guard) return options_.lifecycle_guard();
  return {};
}

// ---- engine lifecycle ------------------------------------------------------

void OsrmRuntimeManager::remove_managed_container(const json& data) {
  // Rechecks trust and id itself, since `shutdown` and the lifecycle calls all rely on it.
  if (!trusted_runtime_container(data)) throw OsrmConflict(FOREIGN_CONTAINER);
  const std::string id = text_at(data, {"Id"});
  if (!valid_container_id(id)) throw OsrmConflict("Yönetilen container kimliği geçersiz; dokunulmadı.");
  try {
    // Allows 20 seconds for a graceful stop inside a 30-second command limit; a failed stop is
    // ignored.
    docker({"stop", "--time", "20", id}, std::chrono::seconds(30));
  } catch (const OsrmRuntimeError&) {
    // The removal below forces the end.
  }
  // The forced removal must succeed, so an error here reaches the caller.
  docker({"rm", "--force", id}, std::chrono::seconds(20), true);
}

bool OsrmRuntimeManager::port_in_use() const {
  const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (sock < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(options_.engine_port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = ::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  // `errno` is read straight after `connect`, before any other call can change it.
  if (!connected && errno == EINPROGRESS) {
    pollfd fd{sock, POLLOUT, 0};
    if (::poll(&fd, 1, 300) == 1) {
      int error = 0;
      socklen_t length = sizeof error;
      connected = ::getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
  }
  ::close(sock);
  return connected;
}

// Takes the matrix guard, then `lock_`, then runs the shared start path also used by `restart`.
OsrmRuntimeStatus OsrmRuntimeManager::start() {
  auto guard = matrix_guard();
  std::lock_guard lock(lock_);
  return start_locked();
}

// Ensures the daemon, starting the desktop product if needed, then the strong dataset. The mount
// option is built before any container is touched, so a bad path fails early.
OsrmRuntimeStatus OsrmRuntimeManager::start_locked() {
  if (!docker_daemon().running.value_or(false)) start_docker_desktop();
  const auto [ds, folder] = dataset(true);
  if (!ds.production_ready || !folder || !ds.fingerprint || !ds.build_image_digest)
    throw OsrmConflict("Doğrulanmış yönetilen OSRM dataset yok. Önce veri hazırlama işini tamamlayın.");
  const std::string mount = bind_mount_option(*folder, true);
  const std::string digest = ensure_image_digest(*ds.build_image_digest);
  if (const auto data = container_inspect()) {
    if (!trusted_runtime_container(*data)) throw OsrmConflict(FOREIGN_CONTAINER);
    const OsrmContainerStatus found = container_status(data);
    // An already running container that serves this fingerprint and digest under the current name
    // is kept. A container under the older name is replaced, so the engine ends up under the
    // current name.
    if (found.running && found.loopback_only && found.dataset_fingerprint == ds.fingerprint && found.image == digest &&
        found.name == ENGINE_CONTAINER)
      return status();
    remove_managed_container(*data);
  }
  // Checked after removal, so the engine's own old binding is not counted.
  if (port_in_use())
    throw OsrmConflict("127.0.0.1:" + std::to_string(options_.engine_port) +
                       " başka bir süreç tarafından kullanılıyor; uygulama bu sürece dokunmadı.");
  // Every flag here is something `trusted_runtime_container` later checks. Only the current label
  // set is written.
  std::vector<std::string> run = {"run",
                                  "--detach",
                                  "--name",
                                  ENGINE_CONTAINER,
                                  "--label",
                                  std::string("com.velotrasan.owner=") + OWNER,
                                  "--label",
                                  "com.velotrasan.role=osrm-runtime",
                                  "--label",
                                  std::string("com.velotrasan.instance=") + INSTANCE,
                                  "--label",
                                  "com.velotrasan.dataset-fingerprint=" + *ds.fingerprint,
                                  "--publish",
                                  "127.0.0.1:" + std::to_string(options_.engine_port) + ":5000",
                                  "--mount",
                                  mount,
                                  "--read-only",
                                  "--cap-drop",
                                  "ALL",
                                  "--security-opt",
                                  "no-new-privileges:true",
                                  "--restart",
                                  "no",
                                  digest};
  run.insert(run.end(), engine_command().begin(), engine_command().end());
  docker(run, std::chrono::seconds(120), true);
  // Returns as soon as `status()` is ready. It stops waiting early once the container exists but
  // has stopped, and otherwise waits until `start_wait`, sleeping `start_poll` between checks.
  const auto deadline = std::chrono::steady_clock::now() + options_.start_wait;
  for (;;) {
    OsrmRuntimeStatus current = status();
    if (current.ready) return current;
    if (current.container.exists.value_or(false) && !current.container.running) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(options_.start_poll);
  }
  std::string last;
  try {
    const OsrmRuntimeLogs tail = logs(30);
    // Scans the log tail from the end for the last non-blank line and adds it to the error.
    for (auto it = tail.lines.rbegin(); it != tail.lines.rend() && last.empty(); ++it)
      last = std::string(trim_ascii(*it));
  } catch (const OsrmRuntimeError&) {
  }
  throw OsrmRuntimeError("OSRM container başladı ancak sağlık kontrolü geçmedi. " +
                         (last.empty() ? std::string("Container loglarını inceleyin.") : last));
}

// Succeeds without action when there is no container; a foreign container is a conflict rather
// than being removed.
OsrmRuntimeStatus OsrmRuntimeManager::stop() {
  auto guard = matrix_guard();
  std::lock_guard lock(lock_);
  const auto data = container_inspect();
  if (!data) return status();
  if (!trusted_runtime_container(*data)) throw OsrmConflict(FOREIGN_CONTAINER);
  remove_managed_container(*data);
  return status();
}

// Always removes a trusted container first, so `start_locked` creates a fresh one even when the
// old one matched.
OsrmRuntimeStatus OsrmRuntimeManager::restart() {
  auto guard = matrix_guard();
  std::lock_guard lock(lock_);
  if (const auto data = container_inspect()) {
    if (!trusted_runtime_container(*data)) throw OsrmConflict(FOREIGN_CONTAINER);
    remove_managed_container(*data);
  }
  return start_locked();
}

OsrmRuntimeLogs OsrmRuntimeManager::logs(int limit) {
  OsrmRuntimeLogs out;
  const auto data = container_inspect();
  if (!data) {
    out.message = "Yönetilen OSRM container yok.";
    return out;
  }
  if (!trusted_runtime_container(*data)) throw OsrmConflict("Yabancı container logları okunmadı.");
  const std::string id = text_at(*data, {"Id"});
  if (!valid_container_id(id)) throw OsrmConflict("Yönetilen container kimliği geçersiz; log okunmadı.");
  // Clamps the limit, so 0 becomes 1 and 5000 becomes 1000.
  const int n = std::clamp(limit, 1, 1000);
  const DockerResult result = docker({"logs", "--tail", std::to_string(n), id}, std::chrono::seconds(10));
  // Stderr lines are appended after stdout lines, not interleaved by time, before `tail_logs`
  // keeps the last n.
  std::vector<std::string> lines = split_lines(result.output);
  for (std::string& line : split_lines(result.errors))
    lines.push_back(std::move(line));
  return tail_logs(std::move(lines), n);
}

// ---- datasets and folders --------------------------------------------------

std::pair<OsrmDatasetStatus, std::optional<fs::path>> OsrmRuntimeManager::dataset(bool strong) const {
  // Returns the active revision's status and its folder when there is one.
  return active_dataset(layout_, image_, strong);
}

fs::path OsrmRuntimeManager::source_pbf() const { return osrm::source_pbf(layout_); }

OsrmOpenLocationResponse OsrmRuntimeManager::open_location(const std::string& key) {
  fs::path folder, root;
  // Each fixed key maps to a folder and the root it must stay inside; matrices sit under the
  // runtime root, the rest under the layout root.
  if (key == "source") {
    folder = layout_.source_dir(), root = layout_.root;
  } else if (key == "working") {
    folder = layout_.staging(), root = layout_.root;
  } else if (key == "revisions") {
    folder = layout_.revisions(), root = layout_.root;
  } else if (key == "matrices") {
    folder = settings_.matrix_data_dir(), root = settings_.runtime_root;
  } else {
    throw OsrmNotFound("Bilinmeyen yönetilen klasör anahtarı.");
  }
  try {
    // Revalidates containment even for fixed paths, then creates the folder and rejects links
    // before the platform opens it.
    folder = ensure_within(root, folder);
  } catch (const ValueError&) {
    throw OsrmRuntimeError("Klasör güvenli uygulama alanının dışında.");
  }
  fs::create_directories(folder);
  if (path_has_link(folder, root))
    throw OsrmRuntimeError("Klasör reparse point içeriyor; güvenlik nedeniyle açılmadı.");
  try {
    options_.platform->open_folder(folder);
  } catch (const OsrmRuntimeError&) {
    throw;
  } catch (const std::exception& e) {
    throw OsrmRuntimeError(e.what());
  }
  OsrmOpenLocationResponse response;
  response.key = key;
  response.opened = true;
  // The message shows the folder through `masked_path`, not the full path.
  response.message = masked_path(folder) + " " + options_.platform->opened_in_text() + " açıldı.";
  return response;
}

}  // namespace velotrasan::osrm
