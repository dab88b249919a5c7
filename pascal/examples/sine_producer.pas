{ A producer: four channels of sine waves in TDataArray blocks.
    sine_producer STREAM [BLOCKS]
  Channel c (1 to 4) swings by 1000 around c x 100, c periods per block.
  Samples are interleaved: sample s of channel c is Buf[s * 4 + c - 1].
  A real front end writes each block as its A/D converter delivers it;
  this one writes them at once, which the ring takes as long as BLOCKS
  stays below its 4096 nodes (a reader never holds the writer up). }
program sine_producer;

uses
  tolvane;

const
  Channels = 4;
  PerChannel = MAXITEMS div Channels;
  SampleRateHz = 1000;

var
  w: Pointer;
  params: PADParams;
  block: TDataArray;
  blocks, b, s, c, code: Integer;

begin
  if (ParamCount < 1) or (ParamCount > 2) then
  begin
    WriteLn(StdErr, 'usage: sine_producer STREAM [BLOCKS]');
    Halt(2);
  end;
  blocks := 200;
  code := 0;
  if ParamCount = 2 then
    Val(ParamStr(2), blocks, code);
  if (code <> 0) or (blocks < 1) then
  begin
    WriteLn(StdErr, 'sine_producer: BLOCKS must be a positive number');
    Halt(2);
  end;

  w := kx_OpenWrite(PAnsiChar(AnsiString(ParamStr(1))), 0, SampleRateHz);
  if w = nil then
  begin
    WriteLn(StdErr, 'sine_producer: ', kx_LastError);
    Halt(1);
  end;
  { kx_OpenWrite published the defaults; describe this acquisition. }
  params := kx_GetParamPtr(w);
  params^.UsedChanNumber := Channels;
  for c := 1 to Channels do
    StringToParLabel('sine' + AnsiChar(Ord('0') + c), params^.Labels[c - 1]);

  FillChar(block, SizeOf(block), 0);
  block.NMaxItems := MAXITEMS;
  block.NItems := PerChannel * Channels;
  block.ItemSize := SizeOf(Int32);
  for b := 0 to blocks - 1 do
  begin
    block.TimestampOrig := Int32(kx_TimestampMs);
    block.UserData[0] := b;
    for s := 0 to PerChannel - 1 do
      for c := 1 to Channels do
        block.Buf[s * Channels + c - 1] := c * 100 + Round(1000 * Sin(2 * Pi * c * s / PerChannel));
    if kx_Write(w, @block, SizeOf(block)) = KX_WRITE_REJECTED then
    begin
      WriteLn(StdErr, 'sine_producer: the stream''s nodes are smaller than a block');
      Halt(1);
    end;
  end;
  kx_CloseWrite(w);
  WriteLn('wrote ', blocks, ' blocks of ', Channels, ' channels');
end.
