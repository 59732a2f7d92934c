#!/usr/bin/python3
"""A scripted stand-in for the Docker command-line tool, for tests only.

It keeps its state in $DOCKER_CONFIG/standin-state.json (images, containers,
the daemon's state and the faults to play) and answers the commands the
OSRM runtime uses: info, image inspect, pull, inspect, run, stop, rm, logs.
An engine container (`run --detach ... osrm-routed`) starts the stand-in
routing engine (the state's "engine_program") on the published loopback
port; the four build commands write small placeholder files of the 26
expected ones into the mounted folder and print progress lines.

Faults: "faults": {"<command>": "fail" | "hang" | "exit:N" | "delay:S"} per command
("info", "image_inspect", "pull", "inspect", "run", "stop", "rm", "logs"),
and "build_faults": {"<program>": "fail:N" | "hang" | "extra_file" |
"missing_file" | "link_file"} per build program ("osrm-extract", ...). "engine_fault":
"exit" makes an engine container end at once with an error line.
"""
import fcntl
import hashlib
import json
import os
import secrets
import signal
import subprocess
import sys
import time

STATE_DIR = os.environ.get("DOCKER_CONFIG", "")
STATE_FILE = os.path.join(STATE_DIR, "standin-state.json")
LOCK_FILE = os.path.join(STATE_DIR, "standin.lock")
SUFFIXES = [".cells", ".cell_metrics", ".cnbg", ".cnbg_to_ebg", ".datasource_names", ".ebg", ".ebg_nodes",
            ".edges", ".enw", ".fileIndex", ".geometry", ".icd", ".mldgr", ".maneuver_overrides", ".names",
            ".nbg_nodes", ".partition", ".properties", ".ramIndex", ".restrictions", ".timestamp", ".tld", ".tls",
            ".turn_duration_penalties", ".turn_penalties_index", ".turn_weight_penalties"]
DAEMON_DOWN = ("Cannot connect to the Docker daemon at unix:///var/run/docker.sock. "
               "Is the docker daemon running?")


class Locked:
    """The state, read and written under an exclusive lock."""

    def __enter__(self):
        self.fd = open(LOCK_FILE, "a")
        fcntl.flock(self.fd, fcntl.LOCK_EX)
        with open(STATE_FILE, encoding="utf-8") as f:
            self.state = json.load(f)
        self.state.setdefault("containers", {})
        self.state.setdefault("images", [])
        self.state.setdefault("calls", [])
        self.state["environment_seen"] = {k: os.environ.get(k)
                                          for k in ("DOCKER_CONFIG", "DOCKER_CONTEXT", "DOCKER_HOST")}
        return self.state

    def __exit__(self, *exc):
        tmp = STATE_FILE + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(self.state, f, indent=1)
        os.replace(tmp, STATE_FILE)
        fcntl.flock(self.fd, fcntl.LOCK_UN)
        self.fd.close()
        return False


def fail(message, code=1):
    sys.stderr.write(message + "\n")
    sys.exit(code)


def hang():
    while True:
        time.sleep(3600)


def play_fault(state, key):
    fault = state.get("faults", {}).get(key)
    if not fault:
        return
    if fault == "hang":
        hang()
    if fault == "fail":
        fail("standin failure: " + key)
    if fault.startswith("exit:"):
        sys.exit(int(fault.split(":", 1)[1]))
    if fault.startswith("delay:"):
        time.sleep(float(fault.split(":", 1)[1]))


def alive(pid):
    if not pid:
        return False
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(") ", 1)[1][0] not in "ZX"
    except (OSError, IndexError):
        return False


def find_image(state, ref):
    for image in state["images"]:
        if ref in image.get("RepoTags", []) or ref in image.get("RepoDigests", []) or ref == image.get("Id"):
            return image
    return None


def find_container(state, key):
    for name, c in state["containers"].items():
        if key == name or key == c["Id"]:
            return name, c
    return None, None


def public(container):
    out = {k: v for k, v in container.items() if not k.startswith("_")}
    running = alive(container.get("_pid"))
    out["State"] = {"Running": running, "Status": "running" if running else "exited"}
    return out


def parse_run(args):
    opts = {"detach": False, "rm": False, "labels": {}, "publish": [], "mounts": [], "read_only": False,
            "cap_drop": [], "security_opt": [], "restart": "", "network": "bridge", "tmpfs": {}, "name": None}
    i = 0
    while i < len(args) and args[i].startswith("--"):
        flag = args[i]
        if flag in ("--detach", "--rm", "--read-only"):
            opts[{"--detach": "detach", "--rm": "rm", "--read-only": "read_only"}[flag]] = True
            i += 1
            continue
        value = args[i + 1]
        i += 2
        if flag == "--name":
            opts["name"] = value
        elif flag == "--label":
            k, v = value.split("=", 1)
            opts["labels"][k] = v
        elif flag == "--publish":
            host_ip, host_port, container_port = value.split(":")
            opts["publish"].append((host_ip, host_port, container_port))
        elif flag == "--mount":
            mount = {}
            for part in value.split(","):  # the tool's option list: comma separated
                k, _, v = part.partition("=")
                mount[k] = v if _ else True
            opts["mounts"].append(mount)
        elif flag == "--cap-drop":
            opts["cap_drop"].append(value)
        elif flag == "--security-opt":
            opts["security_opt"].append(value)
        elif flag == "--restart":
            opts["restart"] = value
        elif flag == "--network":
            opts["network"] = value
        elif flag == "--tmpfs":
            path, _, options = value.partition(":")
            opts["tmpfs"][path] = options
        else:
            fail("unknown flag: " + flag, 125)
    return opts, args[i], args[i + 1:]


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def build_step(program, data, fault):
    if fault == "hang":
        say("[info] %s working" % program)
        hang()
    if fault and fault.startswith("fail:"):
        say("[error] %s failed" % program)
        sys.exit(int(fault.split(":", 1)[1]))
    if program == "osrm-extract":
        pbf = os.path.join(data, "turkey-latest.osm.pbf")
        if not os.path.isfile(pbf):
            say("[error] Input file turkey-latest.osm.pbf not found!")
            sys.exit(1)
        with open(pbf, "rb") as f:
            seed = hashlib.sha256(f.read()).hexdigest()
        say("[info] Parsing in progress..")
        for n, suffix in enumerate(SUFFIXES):
            with open(os.path.join(data, "turkey-latest.osrm" + suffix), "w") as f:
                f.write("%s %s\n" % (suffix, seed))
            if n % 9 == 0:
                say("[info] extract %d%%" % (100 * n // len(SUFFIXES)))
        say("[info] Extraction finished")
    elif program in ("osrm-partition", "osrm-customize"):
        say("[info] %s: 0%%" % program)
        say("[info] %s: 100%%" % program)
        if fault == "extra_file":
            with open(os.path.join(data, "turkey-latest.osrm.extra"), "w") as f:
                f.write("extra\n")
        if fault == "missing_file":
            os.remove(os.path.join(data, "turkey-latest.osrm.names"))
        if fault == "link_file":  # same content, reached through a symbolic link
            names = os.path.join(data, "turkey-latest.osrm.names")
            os.rename(names, os.path.join(data, "names.real"))
            os.symlink(os.path.join(data, "names.real"), names)
    else:
        say("[info] trial load ok")


def command_run(args):
    opts, image_ref, command = parse_run(args)
    with Locked() as state:
        state["calls"].append(["run"] + args)
        if state.get("daemon") != "running":
            fail(DAEMON_DOWN)
        play_fault(state, "run")
        name = opts["name"] or ("c" + secrets.token_hex(6))
        if name in state["containers"]:
            fail('Conflict. The container name "/%s" is already in use.' % name, 125)
        image = find_image(state, image_ref)
        if image is None:
            fail("Unable to find image '%s' locally" % image_ref, 125)
        cid = secrets.token_hex(32)
        bindings = {}
        for host_ip, host_port, container_port in opts["publish"]:
            bindings.setdefault(container_port + "/tcp", []).append({"HostIp": host_ip, "HostPort": host_port})
        mounts = [{"Type": m.get("type"), "Source": m.get("src") or m.get("source"),
                   "Destination": m.get("dst") or m.get("destination"), "RW": "readonly" not in m} for m in opts["mounts"]]
        container = {
            "Id": cid, "Name": "/" + name, "Image": image["Id"],
            "Config": {"Image": image_ref, "Cmd": command, "Labels": opts["labels"]},
            "HostConfig": {"PortBindings": bindings, "ReadonlyRootfs": opts["read_only"], "CapDrop": opts["cap_drop"],
                           "SecurityOpt": opts["security_opt"], "RestartPolicy": {"Name": opts["restart"]},
                           "NetworkMode": opts["network"], "Tmpfs": opts["tmpfs"]},
            "Mounts": mounts, "_rm": opts["rm"], "_log": os.path.join(STATE_DIR, cid + ".log")}
        data = mounts[0]["Source"] if mounts else ""
        engine = command[:1] == ["osrm-routed"] and "--trial=true" not in command
        if opts["detach"] and engine:
            log = open(container["_log"], "w")
            if state.get("engine_fault") == "exit" or not os.path.isfile(os.path.join(data, "turkey-latest.osrm.properties")):
                log.write("[error] Required files are missing or could not be loaded\n")
                log.close()
                container["_pid"] = None
            else:
                port = bindings.get("5000/tcp", [{"HostPort": "5000"}])[0]["HostPort"]
                proc = subprocess.Popen([state["engine_program"], "--port", port], stdin=subprocess.DEVNULL,
                                        stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
                container["_pid"] = proc.pid
            state["containers"][name] = container
            say(cid)
            return 0
        container["_pid"] = os.getpid()
        state["containers"][name] = container
        fault = state.get("build_faults", {}).get(command[0] if command else "")

    def finish(code):
        with Locked() as state:
            if opts["rm"]:
                state["containers"].pop(name, None)
        sys.exit(code)

    signal.signal(signal.SIGTERM, lambda *_: finish(143))
    try:
        build_step(command[0] if command else "", data, fault)
    except SystemExit as e:
        finish(e.code if isinstance(e.code, int) else 1)
    finish(0)


def main(argv):
    if not STATE_DIR or not os.path.isfile(STATE_FILE):
        fail("docker stand-in: no state file in DOCKER_CONFIG")
    if argv[:1] == ["run"]:
        return command_run(argv[1:])
    with Locked() as state:
        state["calls"].append(argv)
        key = "image_inspect" if argv[:2] == ["image", "inspect"] else (argv[0] if argv else "")
    # Faults outside the lock: a hanging command must not block the others.
    play_fault(state, key)
    to_kill = None
    with Locked() as state:
        if state.get("daemon") != "running":
            fail(DAEMON_DOWN)
        if key == "info":
            say(json.dumps(state.get("server_version", "27.3.1")))
        elif key == "image_inspect":
            image = find_image(state, argv[2])
            if image is None:
                fail("Error: No such image: " + argv[2])
            say(json.dumps(image))
        elif key == "pull":
            ref = argv[1]
            source = None
            for tag, image in state.get("registry", {}).items():
                if ref == tag or ref in image.get("RepoDigests", []):
                    source = dict(image, RepoTags=[tag])
            if source is None:
                fail("Error response from daemon: manifest unknown: " + ref)
            say("Pulling from " + ref)
            say("Status: Downloaded newer image for " + ref)
            state["images"] = [i for i in state["images"] if i["Id"] != source["Id"]] + [source]
        elif key == "inspect":
            _, container = find_container(state, argv[1])
            if container is None:
                fail("Error: No such object: " + argv[1])
            say(json.dumps([public(container)]))
        elif key in ("stop", "rm"):
            name, container = find_container(state, argv[-1])
            if container is None:
                fail("Error response from daemon: No such container: " + argv[-1])
            to_kill = container.get("_pid")
            container["_pid"] = None
            if key == "rm" or container.get("_rm"):
                state["containers"].pop(name, None)
            say(container["Id"])
        elif key == "logs":
            _, container = find_container(state, argv[-1])
            if container is None:
                fail("Error: No such container: " + argv[-1])
            lines = []
            if os.path.isfile(container.get("_log", "")):
                with open(container["_log"], encoding="utf-8", errors="replace") as f:
                    lines = f.read().splitlines()
            tail = int(argv[argv.index("--tail") + 1]) if "--tail" in argv else len(lines)
            for line in lines[-tail:]:
                say(line)
        else:
            fail("docker stand-in: unknown command " + " ".join(argv))
    if key in ("stop", "rm") and alive(to_kill) and to_kill != os.getpid():
        try:
            os.kill(to_kill, signal.SIGTERM)
        except OSError:
            pass
        for _ in range(250):
            if not alive(to_kill):
                break
            time.sleep(0.02)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
