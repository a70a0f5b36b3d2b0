# gRPC-Web request decoding (base64 text framing and the message frame).
svc_fuzzer(web_frame_fuzzer SOURCE web_frame_fuzzer.cc LIBS web)
