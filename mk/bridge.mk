# make demo-bridge: two machines in one joined by vekipc-bridge over a local nats-server
# (tools/demo-bridge.sh), built in the demo's build with what the bridge needs besides.
.PHONY: demo-bridge deps-bridge
deps-bridge:
	@scripts/install-deps.sh bridge
demo-bridge: deps-bridge $(BUILD)/demo/build.ninja
	cmake -S . -B $(BUILD)/demo >/dev/null
	cmake --build $(BUILD)/demo -j $(JOBS) --target vekipc vekipc-bridge
	tools/demo-bridge.sh $(BUILD)/demo
