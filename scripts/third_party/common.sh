# Shared helpers for the component scripts (sourced, not run).
# npm_fetch NAME VERSION INTEGRITY DEST: packs NAME@VERSION into the cache, checks its sha512
# integrity value, and unpacks it into DEST (replacing DEST).
npm_fetch() {
  local name="$1" version="$2" integrity="$3" dest="$4"
  local cache="$ZANDREL_CACHE_DIR/npm"
  mkdir -p "$cache"
  local tgz
  tgz="$(ls "$cache"/"${name//\//-}"-"$version".tgz 2>/dev/null | head -n1 || true)"
  if [ -z "$tgz" ]; then
    (cd "$cache" && npm pack --silent "$name@$version" >/dev/null)
    tgz="$(ls "$cache"/*"$version".tgz | grep -F "$(echo "${name##*/}" | sed 's/@//')" | head -n1)"
  fi
  local got
  got="$(openssl dgst -sha512 -binary "$tgz" | base64 -w0)"
  if [ "$got" != "$integrity" ]; then
    echo "integrity mismatch for $name@$version" >&2
    rm -f "$tgz"
    return 1
  fi
  rm -rf "$dest"
  mkdir -p "$dest"
  tar -xzf "$tgz" -C "$dest"
}
