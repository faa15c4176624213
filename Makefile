# The two commands of the README.
.PHONY: run test build

# Builds the release preset and runs the server with the embedded defaults.
run:
	@tools/run.sh

# Installs what is missing, builds and runs every test (also under the sanitizers).
test:
	@tools/test.sh
