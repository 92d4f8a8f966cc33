"""What the picture tools share: matplotlib from the system's interpreter,
and a PNG written whole under the name given."""
import io
import os
import sys
import tempfile


def matplotlib_pyplot(tool):
    """matplotlib.pyplot on the Agg back end; exits naming the package when
    there is none.  Debian's python3-matplotlib belongs to the system's
    interpreter, which need not be the first python3 on the PATH: the tool
    runs again under it."""
    try:
        import matplotlib
    except ImportError:
        system = "/usr/bin/python3"
        if os.path.exists(system) and os.path.realpath(sys.executable) != os.path.realpath(system):
            os.execv(system, [system, *sys.argv])
        sys.exit(f"{tool}: needs matplotlib (Debian: python3-matplotlib, which tools/setup.sh test installs)")
    matplotlib.use("Agg")
    import matplotlib.pyplot
    return matplotlib.pyplot


def refuse_folder(tool, output):
    if os.path.isdir(output):
        sys.exit(f"{tool}: cannot write {output}: it is a folder")


def save_png(tool, figure, output, dpi=110):
    """The figure as a PNG under the name given, whatever its extension,
    written whole or not at all; says the file it wrote."""
    picture = io.BytesIO()
    figure.savefig(picture, format="png", dpi=dpi)
    temporary = None
    try:
        descriptor, temporary = tempfile.mkstemp(prefix=f".{tool}-", suffix=".tmp",
                                                 dir=os.path.dirname(output) or ".")
        with os.fdopen(descriptor, "wb") as f:
            f.write(picture.getvalue())
        os.replace(temporary, output)
    except OSError as e:
        if temporary is not None and os.path.exists(temporary):
            os.unlink(temporary)
        sys.exit(f"{tool}: cannot write {output}: {e.strerror}")
    print(f"{tool}: wrote {output}")
