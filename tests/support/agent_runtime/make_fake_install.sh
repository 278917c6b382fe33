#!/usr/bin/env bash
# Writes an install script that stands in for the agent runtime's own: it
# makes ~/.hermes/hermes-agent/venv with python3 -m venv and puts every
# Python file found under SOURCE_DIR into the venv's site-packages, keeping
# their folders. The files travel inside the script as a base64 tar.
#   make_fake_install.sh SOURCE_DIR OUT_FILE
set -euo pipefail
source_dir=$1
out=$2
tmp="$out.tmp"
{
  cat <<'HEAD'
#!/usr/bin/env bash
# Fake agent runtime install (made by make_fake_install.sh).
set -euo pipefail
install_dir="$HOME/.hermes/hermes-agent"
echo "Creating virtual environment in $install_dir/venv"
mkdir -p "$install_dir"
python3 -m venv --without-pip "$install_dir/venv"
echo "Virtual environment created"
site=$("$install_dir/venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
echo "Installing Python dependencies into $site"
base64 -d <<'PAYLOAD' | tar -xzf - -C "$site"
HEAD
  (cd "$source_dir" && find . -name '*.py' -print0 | LC_ALL=C sort -z |
    tar --null --no-recursion --owner=0 --group=0 --mtime=@0 -czf - -T -) | base64
  cat <<'TAIL'
PAYLOAD
echo "All dependencies installed"
echo "Installation complete"
TAIL
} > "$tmp"
chmod +x "$tmp"
mv "$tmp" "$out"
