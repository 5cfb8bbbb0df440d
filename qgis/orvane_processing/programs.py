"""Finding the Orvane programs and reading what each says of itself.

Nothing here imports QGIS: the provider passes in where to look and gets
back descriptions or the reason there is none.
"""

import json
import os
import shutil
import subprocess

# Algorithm name -> program. The names are the algorithms' ids in QGIS
# ("orvane:simulate"); everything else about them comes from --describe.
PROGRAMS = (
    ("simulate", "orvane"),
    ("ensemble", "orvane-ensemble"),
    ("calibrate", "orvane-calibrate"),
    ("validate", "orvane-validate"),
    ("pressure", "orvane-pressure"),
    ("potential", "orvane-potential"),
    ("demand", "orvane-demand"),
    ("patches", "orvane-patches"),
    ("region", "orvane-region"),
)

# A program that hangs must not hang QGIS's start.
DESCRIBE_TIMEOUT_SECONDS = 30


class ProgramProblem(Exception):
    """A program that cannot be used; the text names the path tried."""


def find_program(program, folder):
    """The path of `program`: in `folder` when one is set, else on PATH."""
    if folder:
        path = os.path.join(folder, program)
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
        raise ProgramProblem("{} not found: {} is not an executable file".format(program, path))
    path = shutil.which(program)
    if path is None:
        raise ProgramProblem(
            "{} not found on PATH ({}); install Orvane or set the folder of its programs in the "
            "Orvane provider's settings".format(program, os.environ.get("PATH", "")))
    return path


def run_text(path, flag):
    """Standard output of `path flag`, or ProgramProblem naming the path."""
    try:
        done = subprocess.run([path, flag], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=DESCRIBE_TIMEOUT_SECONDS, check=False)
    except (OSError, subprocess.TimeoutExpired) as error:
        raise ProgramProblem("{} {} could not be run: {}".format(path, flag, error)) from error
    if done.returncode != 0:
        message = done.stderr.decode("utf-8", "replace").strip() or "exit status {}".format(done.returncode)
        raise ProgramProblem("{} {} failed: {}".format(path, flag, message))
    return done.stdout.decode("utf-8", "replace")


def read_description(path):
    """The parsed --describe of the program at `path`."""
    text = run_text(path, "--describe")
    try:
        description = json.loads(text)
        if not isinstance(description.get("options"), list) or not isinstance(description.get("flags"), list):
            raise ValueError("no option or flag list")
    except (ValueError, AttributeError) as error:
        raise ProgramProblem("{} --describe printed no description that can be read: {}".format(
            path, error)) from error
    return description
