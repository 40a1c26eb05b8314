// Preloaded into npm under Wine: Wine's sockets refuse keep-alive settings on a socket that is
// not connected yet, which makes every npm request fail, so they are left out.
const net = require("net");
net.Socket.prototype.setKeepAlive = function () {
  return this;
};
