"""The GPU adapter probe in a fresh process: what it writes to standard error and EGL_PLATFORM."""
import os
import subprocess
import sys

import pytest


NOTICE = ("vozo-ortavel: GPU device requested but no usable GPU adapter was found; falling back to the CPU "
          "implementation.\n")

# Calls neg_loglik_and_grad with the devices given on the command line, then prints the process's
# EGL_PLATFORM as the C library sees it (os.environ is a copy taken at start-up). The NaN parameter makes
# the GPU result non-finite, so the GPU path declines on every adapter as it does without one.
SCRIPT = r"""
import ctypes, sys
import numpy as np
from vozo_ortavel import _core
args = dict(y=np.ones((2, 2)), mask=None, factor_id=np.zeros(2, dtype=np.int64), theta=np.array([[np.nan], [0.0]]),
            alpha=np.zeros(2), b=np.zeros(2), xi=np.zeros((2, 1)), zeta=np.zeros((2, 1)), tau=0.0,
            eps_distance=0.01, model="KVD2PLM", lambda_theta=0.0, lambda_xi=0.0, lambda_zeta=0.0, lambda_b=0.0,
            lambda_alpha=0.0, lambda_tau=0.0, mu_alpha=0.0, mu_tau=0.0)
for device in sys.argv[1:]:
    _core.neg_loglik_and_grad(**args, device=device)
    sys.stderr.write("|")
    sys.stderr.flush()
libc = ctypes.CDLL(None)
libc.getenv.restype = ctypes.c_char_p
value = libc.getenv(b"EGL_PLATFORM")
print(value.decode() if value is not None else "<unset>")
"""


def run(devices, **env_changes):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "EGL_PLATFORM")}
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    env.update(env_changes)
    done = subprocess.run([sys.executable, "-c", SCRIPT, *devices], env=env, capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip(), done.stderr


def test_first_probe_is_silent_and_gpu_writes_only_its_notice():
    # "auto" probes the adapter first; only "gpu" writes, one line per declined call.
    egl, err = run(["auto", "gpu", "auto", "gpu"])
    assert err == "|" + NOTICE + "||" + NOTICE + "|"


def test_cpu_never_probes():
    egl, err = run(["cpu"])
    assert (egl, err) == ("<unset>", "|")


@pytest.mark.parametrize("env, want", [
    ({}, "surfaceless"),                                  # no display: EGL's surfaceless platform
    ({"EGL_PLATFORM": "device"}, "device"),               # the caller's choice is kept
    ({"EGL_PLATFORM": ""}, ""),
    ({"DISPLAY": ":99"}, "<unset>"),                      # a display is named: left to EGL
    ({"WAYLAND_DISPLAY": "wayland-9"}, "<unset>"),
])
def test_egl_platform_is_set_only_without_a_display(env, want, webgpu):
    egl, _ = run(["gpu"], **env)
    assert egl == want
