#pragma once
// The GPU front-end commands: init_gpu, get_gpu_info, check_gpu_available,
// get_gpu_status, wb_pick_neutral, wb_from_legacy.
namespace ostrel {

class Dispatcher;

void register_gpu_commands(Dispatcher& dispatcher);

}  // namespace ostrel
