"""The GPU adapter probe in a fresh process: what it writes to standard error, EGL_PLATFORM, and
whether "auto" loads the WebGPU implementation at all."""
import glob
import os
import subprocess
import sys

import pytest

from vozo_ortavel import _core

NOTICE = ("vozo-ortavel: GPU bank information requested but no usable GPU adapter was found, the output exceeds "
          "GPU indexing bounds, or f32 arithmetic produced invalid information; falling back to the CPU "
          "implementation.\n")
LIBRARY = "libwebgpu_wrapper.so"
INSTALLED = os.path.exists(os.path.join(os.path.dirname(os.path.realpath(_core.__file__)), LIBRARY))
# The device nodes through which the kernel exposes a GPU; "auto" looks for them before anything else.
NODES = ["/dev/dri/renderD*", "/dev/nvidia*", "/dev/kfd", "/dev/dxg"]

# Calls bank_information with the devices given on the command line, then prints the process's
# EGL_PLATFORM as the C library sees it (os.environ is a copy taken at start-up) and whether the
# implementation is mapped into the process. A slope of exp(89) overflows f32, so the GPU pass
# declines on every adapter and "gpu" writes its notice.
SCRIPT = r"""
import ctypes, sys
import numpy as np
from vozo_ortavel import _core
bank = dict(alpha=np.array([89.0, 0.0]), b=np.zeros(2), zeta=np.zeros(2), tau=0.0, factor_id=np.zeros(2, np.int64),
            model="MIRT", n_dims=1, latent_dim=1, eps_distance=0.01)
for device in sys.argv[1:]:
    _core.bank_information(np.zeros(1), np.zeros(1), 1, device=device, **bank)
    sys.stderr.write("|")
    sys.stderr.flush()
libc = ctypes.CDLL(None)
libc.getenv.restype = ctypes.c_char_p
value = libc.getenv(b"EGL_PLATFORM")
print(value.decode() if value is not None else "<unset>")
print("%s" % any("libwebgpu_wrapper.so" in line for line in open("/proc/self/maps")))
"""


def run(devices, **env_changes):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "EGL_PLATFORM")}
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    env.update(env_changes)
    done = subprocess.run([sys.executable, "-c", SCRIPT, *devices], env=env, capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    egl, mapped = done.stdout.split("\n")[:2]
    return egl, mapped == "True", done.stderr


def test_first_probe_is_silent_and_gpu_writes_only_its_notice():
    # Whether or not "auto" probes the adapter, it writes nothing; "gpu" writes one line per call.
    _, _, err = run(["auto", "gpu", "auto", "gpu"])
    assert err == "|" + NOTICE + "||" + NOTICE + "|"


def test_cpu_never_probes():
    assert run(["cpu"]) == ("<unset>", False, "|")


def test_auto_loads_the_implementation_only_beside_a_gpu_device_node():
    # Without a GPU device node "auto" is the CPU at once: nothing is loaded, EGL is left alone. (The
    # C++ tests replace the node list both ways; this checks the extension on this machine's nodes.)
    # "gpu" always probes.
    node = any(glob.glob(pattern) for pattern in NODES)
    egl, mapped, _ = run(["auto"])
    assert mapped == (node and INSTALLED)
    if not node:
        assert egl == "<unset>"
    assert run(["gpu"])[1] == INSTALLED


@pytest.mark.parametrize("env, want", [
    ({}, "surfaceless"),                                  # no display: EGL's surfaceless platform
    ({"EGL_PLATFORM": "device"}, "device"),               # the caller's choice is kept
    ({"EGL_PLATFORM": ""}, ""),
    ({"DISPLAY": ":99"}, "<unset>"),                      # a display is named: left to EGL
    ({"WAYLAND_DISPLAY": "wayland-9"}, "<unset>"),
])
def test_egl_platform_is_set_only_without_a_display(env, want, webgpu):
    egl, _, _ = run(["gpu"], **env)
    assert egl == want
