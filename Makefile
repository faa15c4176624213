# The two commands of the README, and the ThreadSanitizer run.
.PHONY: run test tsan

# Builds the release preset and runs the server with the embedded defaults.
run:
	@tools/run.sh

# Installs what is missing, checks the sources, builds and runs every test under the address and
# undefined-behaviour sanitizers.
test:
	@tools/test.sh

# The test binaries that do not link gRPC, under ThreadSanitizer.
tsan:
	@tools/tsan.sh
