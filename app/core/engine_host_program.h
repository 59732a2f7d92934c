/*
 * Embeds the Python program the engine interpreter runs. It opens a JSON channel on descriptors 3
 * and 4, one message per line, and exits when its parent is no longer the service whose id came in
 * the environment. It then answers "load" and "call" messages one at a time. A load stores a
 * single module-level function; each later call invokes it with keyword arguments that
 * _materialise turns into Python objects, and _describe turns the result back into JSON. A call
 * made before any successful load fails with the TypeError of calling None, sent as an ordinary
 * error reply. Callbacks write their own requests on the same channel and block until one reply
 * line arrives.
 */
#pragma once
// The host program run by the engine interpreter (python -c). It reads
// requests from file descriptor 4 and answers on file descriptor 3, one JSON
// object per line; the engine's own output stays on 1 and 2.
namespace velotrasan::engine_host {

// _send flushes the engine's stdout and stderr before each channel message, so printed output
// reaches its pipes ahead of the answer. End of input on descriptor 4 exits with status 0.
// _describe falls back to repr beyond depth 64, maps infinite and NaN floats to None, unwraps
// zero-dimensional arrays and objects with item() to scalars, turns mapping keys into strings and
// turns sets into lists. A marker is recognised only when it is a dictionary's single key. _load
// inserts import paths in reverse, so the first one listed ends up first on sys.path, and it
// registers the module in sys.modules before executing it.
inline constexpr const char* PROGRAM = R"PY(
import importlib.util, inspect, json, math, os, sys, threading, time, traceback

_out = os.fdopen(3, "w", encoding="utf-8", newline="\n")
_in = os.fdopen(4, "r", encoding="utf-8", newline="\n")
# The service that started us (its process id comes with the environment;
# the kernel's parent-death signal usually ends us first).
_service = int(os.environ.get("VELOTRASAN_SERVICE_PID") or 0)

def _service_gone():
    return _service > 0 and os.getppid() != _service

def _watch_service():
    # The service died: nobody will read our answers any more.
    while True:
        time.sleep(0.5)
        if _service_gone():
            os._exit(3)

if _service_gone():
    os._exit(3)
threading.Thread(target=_watch_service, daemon=True).start()

def _send(message):
    sys.stdout.flush()
    sys.stderr.flush()
    _out.write(json.dumps(message, ensure_ascii=False, allow_nan=False) + "\n")
    _out.flush()

def _receive():
    line = _in.readline()
    if not line:
        os._exit(0)
    return json.loads(line)

def _describe(value, depth=0):
    if depth > 64:
        return repr(value)
    if value is None or isinstance(value, (bool, str)):
        return value
    if isinstance(value, int):
        return value
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if hasattr(value, "columns") and hasattr(value, "__len__") and hasattr(value, "iloc"):
        return {"__dataframe__": {"rows": int(len(value)), "columns": [str(c) for c in value.columns]}}
    if hasattr(value, "shape") and hasattr(value, "dtype") and hasattr(value, "tolist"):
        if getattr(value, "ndim", 1) == 0:
            return _describe(value.item(), depth + 1)
        return {"__ndarray__": {"shape": [int(n) for n in value.shape], "dtype": str(value.dtype)}}
    if hasattr(value, "item") and callable(value.item):
        try:
            return _describe(value.item(), depth + 1)
        except Exception:
            pass
    if isinstance(value, dict):
        return {str(k): _describe(v, depth + 1) for k, v in value.items()}
    if isinstance(value, (list, tuple, set)):
        return [_describe(v, depth + 1) for v in value]
    return repr(value)

# One request at a time on the channel, whichever engine thread asks.
_channel_lock = threading.Lock()

def _callback(name):
    def call(*args):
        with _channel_lock:
            _send({"request": {"callback": name, "args": _describe(list(args))}})
            reply = _receive()
        return reply.get("reply")
    return call

def _flag(path):
    # Reads the first byte of a file the service maps too: a query that
    # costs no round trip to the service.
    import mmap
    with open(path, "rb") as f:
        view = mmap.mmap(f.fileno(), 1, access=mmap.ACCESS_READ)
    def query(*args):
        return view[0] != 0
    return query

def _frame(table):
    import pandas
    columns = {str(name): values for name, values in table["columns"]}
    return pandas.DataFrame(columns, index=table.get("index"), columns=list(columns))

def _materialise(value):
    if isinstance(value, dict):
        if set(value) == {"__npy__"}:
            import numpy
            return numpy.load(value["__npy__"], mmap_mode="r", allow_pickle=False)
        if set(value) == {"__callback__"}:
            return _callback(value["__callback__"])
        if set(value) == {"__flag__"}:
            return _flag(value["__flag__"])
        if set(value) == {"__dataframe__"}:
            return _frame(value["__dataframe__"])
        return {k: _materialise(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_materialise(v) for v in value]
    return value

_function = None

def _parameters(function):
    # The declared parameters, or None when they cannot be inspected.
    try:
        signature = inspect.signature(function)
    except (TypeError, ValueError):
        return None
    return [{"name": p.name, "kind": p.kind.name} for p in signature.parameters.values()]

def _load(message):
    global _function
    for folder in reversed(message.get("import_paths", [])):
        if folder not in sys.path:
            sys.path.insert(0, folder)
    path = message["path"]
    if not os.path.isfile(path):
        return {"loaded": False, "reason": "missing_script", "message": path}
    try:
        found = importlib.util.spec_from_file_location(message["module"], path)
    except BaseException as exc:
        found = None
    if found is None or found.loader is None:
        return {"loaded": False, "reason": "cannot_start", "message": path}
    try:
        module = importlib.util.module_from_spec(found)
        sys.modules[message["module"]] = module
        found.loader.exec_module(module)
    except BaseException as exc:
        missing = getattr(exc, "name", None) if isinstance(exc, ImportError) else None
        return {"loaded": False, "reason": "load_failed",
                "message": type(exc).__name__ + ": " + str(exc),
                "type": type(exc).__name__, "text": str(exc), "missing_module": missing}
    function = getattr(module, message["function"], None)
    if function is None or not callable(function):
        return {"loaded": False, "reason": "missing_function", "message": message["function"]}
    _function = function
    return {"loaded": True, "parameters": _parameters(function)}

while True:
    message = _receive()
    op = message.get("op")
    if op == "load":
        _send(_load(message))
    elif op == "call":
        try:
            result = _function(**_materialise(message.get("kwargs", {})))
            _send({"ok": True, "result": _describe(result)})
        except BaseException as exc:
            _send({"ok": False, "error": {"type": type(exc).__name__, "message": str(exc),
                                          "traceback": traceback.format_exc()}})
    else:
        _send({"ok": False, "error": {"type": "ProtocolError", "message": "unknown op", "traceback": ""}})
)PY";

}  // namespace velotrasan::engine_host
