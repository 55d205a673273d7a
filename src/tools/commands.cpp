// Placeholder until the module lands.
namespace tolvo::tools {}
