#!/usr/bin/env bash
# Starts a VEXO node in a local Docker container, or reports on the one already running.
#   curl -fsSL https://node.mirovane-chain.example/run-node.sh | bash
#   curl -fsSL https://node.mirovane-chain.example/run-node.sh | bash -s -- --validator-address 0xYourStakedAddress
# Written for the Bash 3.2 that macOS ships: no associative arrays, no ${var,,}.
set -e

NODE_HOST="node.mirovane-chain.example"
IMAGE="mirovane-chain:minimal"
PEERS="seed1.mirovane-chain.example:7000,seed2.mirovane-chain.example:7000"
VALIDATOR_ADDRESS=""

CONTAINER="vexo-node"
HEIGHT_REQUEST='{"jsonrpc":"2.0","id":1,"method":"eth_blockNumber","params":[]}'
# How long to wait for Docker Desktop to come up after asking macOS to open it.
DOCKER_WAIT_SECS=120

# A step that fails stops the script (set -e); say which one, so no stop is silent.
trap 'echo "==> Stopped: \"$BASH_COMMAND\" failed with status $?." >&2' ERR

while [ $# -gt 0 ]; do
  case "$1" in
    --validator-address)
      if [ $# -lt 2 ]; then
        echo "--validator-address needs an address after it, e.g. --validator-address 0xYourStakedAddress" >&2
        exit 1
      fi
      VALIDATOR_ADDRESS="$2"
      shift 2
      ;;
    *)
      shift
      ;;
  esac
done

# Docker's status text of the running container named exactly $CONTAINER, or nothing.
running_status() {
  docker ps --format '{{.Names}}|{{.Status}}' 2>/dev/null |
    awk -F'|' -v name="$CONTAINER" '$1 == name { print $2; exit }'
}

# Prints the height a node reports at URL, or nothing. The node writes its answers compactly,
# so the value follows "result":" with no blank.
block_height() {
  curl -s -m 4 -X POST -H "Content-Type: application/json" --data "$HEIGHT_REQUEST" "$1" 2>/dev/null |
    sed -n 's/.*"result":"\([^"]*\)".*/\1/p'
}

if ! command -v docker >/dev/null 2>&1; then
  echo "Docker isn't installed. Get it first:"
  echo "  macOS / Windows: https://docs.docker.com/desktop/"
  echo "  Linux:           https://docs.docker.com/engine/install/"
  exit 1
fi

# Status mode: a running container of that exact name means the node is installed already.
EXISTING_STATUS=$(running_status)
if [ -n "$EXISTING_STATUS" ]; then
  echo "==> VEXO node status"
  echo "    Container:  running ($EXISTING_STATUS)"

  LOCAL_HEIGHT=$(block_height "http://127.0.0.1:8000/")
  if [ -z "$LOCAL_HEIGHT" ]; then
    echo "    RPC:        NOT responding on port 8000 -- check: docker logs $CONTAINER"
    exit 1
  fi
  echo "    RPC:        responding, local height $LOCAL_HEIGHT"

  VALIDATOR_OF=$(docker inspect --format '{{join .Args " "}}' "$CONTAINER" 2>/dev/null |
    awk '{ for (i = 1; i < NF; i++) if ($i == "--validator-address") { print $(i + 1); exit } }')
  if [ -n "$VALIDATOR_OF" ]; then
    echo "    Validator:  running as $VALIDATOR_OF"
  else
    echo "    Validator:  not running as a validator (syncing only)"
  fi

  # Heights are compared as the texts the two nodes wrote.
  LIVE_HEIGHT=$(block_height "https://$NODE_HOST/")
  if [ -z "$LIVE_HEIGHT" ]; then
    echo "    Network:    couldn't reach the live network to compare (check your internet connection)"
  elif [ "$LIVE_HEIGHT" = "$LOCAL_HEIGHT" ]; then
    echo "    Network:    IN SYNC (live network is also at $LIVE_HEIGHT)"
  else
    echo "    Network:    live network is at $LIVE_HEIGHT -- catching up, this is normal right after starting"
  fi

  echo "    Logs:  docker logs -f $CONTAINER"
  echo "    Stop:  docker stop $CONTAINER"
  exit 0
fi

OS=$(uname -s)
ARCH=$(uname -m)

echo "==> Checking Docker is running..."
if [ "$OS" = "Linux" ]; then
  if ! systemctl is-active --quiet docker; then
    if ! sudo systemctl start docker; then
      echo "==> Could not start the Docker service with \"sudo systemctl start docker\". Start Docker yourself, then run this script again." >&2
      exit 1
    fi
  fi
else
  if ! open -a Docker; then
    echo "==> Could not open the Docker app. Is Docker Desktop installed? Get it at https://docs.docker.com/desktop/" >&2
    exit 1
  fi
  waited=0
  until docker info >/dev/null 2>&1; do
    if [ "$waited" -ge "$DOCKER_WAIT_SECS" ]; then
      echo "==> Docker did not start within $DOCKER_WAIT_SECS seconds. Start Docker Desktop, wait until it runs, then run this script again." >&2
      exit 1
    fi
    sleep 1
    waited=$((waited + 1))
  done
fi

# The published executable is x86_64, so ARM machines run it emulated. Linux names its ARM
# processors "aarch64" where macOS says "arm64"; without the flag there the image would hold an
# executable its own platform cannot start.
PLATFORM_FLAGS=()
case "$ARCH" in
  arm64 | aarch64) PLATFORM_FLAGS=(--platform linux/amd64) ;;
esac
# macOS keeps host port 7000 for itself, so peers reach the container on 17000 there.
if [ "$OS" = "Darwin" ]; then
  NETWORK_FLAGS=(-p 17000:7000 -p 8000:8000)
else
  NETWORK_FLAGS=(--network host)
fi

echo "==> Building image..."
BUILD_DIR=$(mktemp -d)
trap 'rm -rf "$BUILD_DIR"' EXIT
cat >"$BUILD_DIR/Dockerfile" <<EOF
FROM debian:bookworm-slim
RUN apt-get update \\
 && apt-get install -y --no-install-recommends ca-certificates curl \\
 && curl -fsSL https://$NODE_HOST/download/mirovane-chain-linux-x86_64 -o /usr/local/bin/mirovane-chain \\
 && chmod +x /usr/local/bin/mirovane-chain \\
 && apt-get purge -y curl \\
 && apt-get autoremove -y \\
 && rm -rf /var/lib/apt/lists/*
ENTRYPOINT ["/usr/local/bin/mirovane-chain"]
EOF
docker build "${PLATFORM_FLAGS[@]}" -t "$IMAGE" "$BUILD_DIR"

VALIDATOR_FLAGS=()
if [ -n "$VALIDATOR_ADDRESS" ]; then
  echo "==> Running as validator $VALIDATOR_ADDRESS (make sure it's already staked 50+ VEXO)"
  VALIDATOR_FLAGS=(--validator-address "$VALIDATOR_ADDRESS")
fi

# The public network runs validators: its genesis state holds the Staking contract.
echo "==> Starting node..."
mkdir -p ./data
docker rm -f "$CONTAINER" >/dev/null 2>&1 || true
docker run -d --name "$CONTAINER" "${NETWORK_FLAGS[@]}" --restart unless-stopped \
  "${PLATFORM_FLAGS[@]}" -v "$(pwd)/data:/data" "$IMAGE" \
  --p2p-port 7000 --rpc-port 8000 --peers "$PEERS" --data-dir /data --genesis-staking \
  "${VALIDATOR_FLAGS[@]}"

echo "==> Waiting for RPC to come up..."
tries=0
up=0
while [ "$tries" -lt 20 ]; do
  tries=$((tries + 1))
  code=$(curl -s -o /dev/null -w '%{http_code}' -m 2 -X POST -H "Content-Type: application/json" \
    --data "$HEIGHT_REQUEST" "http://127.0.0.1:8000/" 2>/dev/null || true)
  if [ "$code" = "200" ]; then
    echo "==> Node is up. RPC responding on port 8000."
    up=1
    break
  fi
  sleep 1
done
if [ "$up" = 0 ]; then
  echo "==> RPC did not answer on port 8000 after 20 tries; the node may still be starting."
fi

# Said only of a container that runs: one that exited at once would otherwise look installed.
if [ -z "$(running_status)" ]; then
  echo "==> Container '$CONTAINER' is not running. Check: docker logs $CONTAINER" >&2
  exit 1
fi
echo "==> Container '$CONTAINER' is running."
echo "    Logs:  docker logs -f $CONTAINER"
echo "    Stop:  docker stop $CONTAINER"
