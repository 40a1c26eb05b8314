#!/usr/bin/env bash
# Installs what the build and the tests need from Debian's packages. Idempotent; quick when all is there.
set -euo pipefail

packages=(cmake ninja-build g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64
          googletest nlohmann-json3-dev xvfb xauth liblnk-utils libz-mingw-w64-dev pngcheck python3-pil
          nodejs chromium openbox fonts-wqy-microhei patch xz-utils
          openssh-server openssh-client python3 tmux locales)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

# npm may come with a Node.js that is not Debian's; any npm will do.
command -v npm >/dev/null 2>&1 || missing+=(npm)

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The terminal tests run the launcher in tmux with a Chinese locale, which Wine's console needs to
# write those characters to the terminal.
if ! locale -a 2>/dev/null | grep -qix 'zh_CN.utf8'; then
  echo "setup: generating the zh_CN.UTF-8 locale"
  "${sudo_cmd[@]}" localedef -i zh_CN -c -f UTF-8 -A /usr/share/locale/locale.alias zh_CN.UTF-8
fi

# puppeteer-core for the desktop shell's page tests, reinstalled when its lock file changes.
pages="$(dirname "$0")/../tests/desktop-shell/pages"
if [ ! -f "$pages/node_modules/.package-lock.json" ] || [ "$pages/package-lock.json" -nt "$pages/node_modules/.package-lock.json" ]; then
  (cd "$pages" && npm ci --no-audit --no-fund --silent)
fi

# The Windows Node.js runtime that runs the product's scripts under Wine.
"$(dirname "$0")/fetch-node.sh" >/dev/null

# npm for the Windows Node.js runtime and a local npm registry, for the updater's npm tests.
"$(dirname "$0")/fetch-npm-tools.sh" >/dev/null
